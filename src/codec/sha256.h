// SHA-256 (FIPS 180-4) of a whole byte range; the final word on every
// restored file. Lengths are 64-bit throughout. bytes may be null when
// length is 0.
#pragma once

#include <cstdint>

constexpr int SHA256_DIGEST_SIZE = 32;

void sha256_compute(const void* bytes, uint64_t length, uint8_t digest[SHA256_DIGEST_SIZE]);
