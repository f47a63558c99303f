// SHA-256 block compression with the x86 SHA extensions. Only this file's
// functions are compiled for those instructions; sha256_have_shani decides at
// run time whether they may be called, so the rest of the build stays generic.
#include <cstdint>

#include "codec/sha256_internal.h"
#include "util/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

bool sha256_have_shani()
{
    return cpu_has(CPU_SHA | CPU_SSSE3 | CPU_SSE41);
}

__attribute__((target("sha,sse4.1,ssse3")))
void sha256_blocks_shani(uint32_t state[8], const uint8_t* blocks, uint64_t count)
{
    // Byte order of each 32-bit message word: big-endian in the message.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

    // The instructions keep the state as ABEF and CDGH.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                  // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);            // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);    // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);         // CDGH

    for (uint64_t n = 0; n < count; ++n) {
        const uint8_t* block = blocks + 64 * n;
        const __m128i abef_saved = state0;
        const __m128i cdgh_saved = state1;
        // msg[g % 4] holds message words 4g..4g+3 of group g.
        __m128i msg[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g < 4) {
                msg[g] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), byte_swap);
            } else {
                // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16]
                const __m128i w16_s0 = _mm_sha256msg1_epu32(msg[g % 4], msg[(g + 1) % 4]);
                const __m128i w7 = _mm_alignr_epi8(msg[(g + 3) % 4], msg[(g + 2) % 4], 4);
                msg[g % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(w16_s0, w7), msg[(g + 3) % 4]);
            }
            const __m128i wk = _mm_add_epi32(
                msg[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&SHA256_K[4 * g])));
            state1 = _mm_sha256rnds2_epu32(state1, state0, wk);
            state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(wk, 0x0E));
        }
        state0 = _mm_add_epi32(state0, abef_saved);
        state1 = _mm_add_epi32(state1, cdgh_saved);
    }

    // Back from ABEF / CDGH to the words A..D and E..H in memory order.
    tmp = _mm_shuffle_epi32(state0, 0x1B);
    state1 = _mm_shuffle_epi32(state1, 0xB1);
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);
    state1 = _mm_alignr_epi8(state1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

#else

bool sha256_have_shani() { return false; }

void sha256_blocks_shani(uint32_t state[8], const uint8_t* blocks, uint64_t count)
{
    sha256_blocks_portable(state, blocks, count);
}

#endif
