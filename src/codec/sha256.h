// SHA-256 (FIPS 180-4) of a whole byte range; the final word on every
// restored file. Lengths are 64-bit throughout. bytes may be null when
// length is 0.
#pragma once

#include <cstdint>

constexpr int SHA256_DIGEST_SIZE = 32;

void sha256_compute(const void* bytes, uint64_t length, uint8_t digest[SHA256_DIGEST_SIZE]);

// Incremental form for messages that arrive in pieces: init, any number of
// updates, final. The digest equals sha256_compute over the concatenation.
struct Sha256Stream {
    uint32_t state[8];
    uint8_t buffer[64];
    uint32_t buffered;
    uint64_t length;  // bytes taken so far
};

void sha256_stream_init(Sha256Stream* stream);
void sha256_stream_update(Sha256Stream* stream, const void* bytes, uint64_t length);
void sha256_stream_final(Sha256Stream* stream, uint8_t digest[SHA256_DIGEST_SIZE]);
