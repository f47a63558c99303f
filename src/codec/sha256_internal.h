// Internals of SHA-256 shared by the portable and the SHA-extension block
// functions, and the hooks the tests use to run each path on its own.
#pragma once

#include <cstdint>

// Compresses count consecutive 64-byte blocks into the eight chaining words.
using Sha256BlockFunction = void (*)(uint32_t state[8], const uint8_t* blocks, uint64_t count);

void sha256_blocks_portable(uint32_t state[8], const uint8_t* blocks, uint64_t count);
// Needs the CPU's SHA extensions (with SSSE3 and SSE4.1); see sha256_have_shani.
void sha256_blocks_shani(uint32_t state[8], const uint8_t* blocks, uint64_t count);

// Whether this CPU runs the SHA-extension path. Asked once, then remembered.
bool sha256_have_shani();

// The one-shot digest over a chosen block function: buffering, padding and
// the 64-bit bit count are the same for both paths.
void sha256_compute_with(Sha256BlockFunction blocks, const void* bytes, uint64_t length,
                         uint8_t digest[32]);

void sha256_compute_portable(const void* bytes, uint64_t length, uint8_t digest[32]);
// Falls back to the portable path on a CPU without SHA extensions.
void sha256_compute_shani(const void* bytes, uint64_t length, uint8_t digest[32]);

// Round constants of FIPS 180-4 (cube roots of the first 64 primes).
extern const uint32_t SHA256_K[64];
