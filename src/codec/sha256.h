// SHA-256 (FIPS 180-4) of a whole byte range; the final word on every
// restored file. Lengths are 64-bit throughout. bytes may be null when
// length is 0.
#pragma once

#include <cstdint>

constexpr int SHA256_DIGEST_SIZE = 32;

void sha256_compute(const void* bytes, uint64_t length, uint8_t digest[SHA256_DIGEST_SIZE]);

// The same digest over bytes that arrive in pieces: init, any number of
// updates (in order), final. Pieces of any length give the digest of their
// concatenation.
struct Sha256Context {
    uint32_t state[8];
    uint8_t buffer[64];
    uint32_t buffered;
    uint64_t bit_count;  // message bits already compressed
};

void sha256_init(Sha256Context* ctx);
void sha256_update(Sha256Context* ctx, const void* bytes, uint64_t length);
void sha256_final(Sha256Context* ctx, uint8_t digest[SHA256_DIGEST_SIZE]);
