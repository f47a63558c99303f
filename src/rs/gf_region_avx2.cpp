// The region multiply-add in 32-byte AVX2 registers, two at a time, chosen at
// run time. VPSHUFB looks up within each 128-bit half, so both halves hold
// the same 16-entry table.
#if defined(__x86_64__)

#include <immintrin.h>

#include "rs/rs_internal.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

inline __m256i product(__m256i s, __m256i table_low, __m256i table_high, __m256i mask)
{
    return _mm256_xor_si256(
        _mm256_shuffle_epi8(table_low, _mm256_and_si256(s, mask)),
        _mm256_shuffle_epi8(table_high, _mm256_and_si256(_mm256_srli_epi16(s, 4), mask)));
}

}  // namespace

void gf_region_avx2(uint8_t* dst, const uint8_t* src, std::size_t length, const uint8_t* low,
                    const uint8_t* high)
{
    const __m256i table_low =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
    const __m256i table_high =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high)));
    const __m256i mask = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 64 <= length; i += 64) {
        const __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
        __m256i* d0 = reinterpret_cast<__m256i*>(dst + i);
        __m256i* d1 = reinterpret_cast<__m256i*>(dst + i + 32);
        _mm256_storeu_si256(d0, _mm256_xor_si256(_mm256_loadu_si256(d0),
                                                 product(s0, table_low, table_high, mask)));
        _mm256_storeu_si256(d1, _mm256_xor_si256(_mm256_loadu_si256(d1),
                                                 product(s1, table_low, table_high, mask)));
    }
    for (; i + 32 <= length; i += 32) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        __m256i* d = reinterpret_cast<__m256i*>(dst + i);
        _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d),
                                                product(s, table_low, table_high, mask)));
    }
    gf_region_portable(dst + i, src + i, length - i, low, high);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
