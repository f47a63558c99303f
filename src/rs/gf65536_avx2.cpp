// GF(2^16) region multiplication in AVX2 registers, 64 bytes (32 symbols) at
// a time. The symbols' low and high bytes are first gathered apart (VPSHUFB
// within each 128-bit half, then 64-bit unpacks across two registers), so
// that each of the four nibbles of a symbol indexes two 16-entry tables
// with VPSHUFB; the same moves in reverse interleave the products again.
#if defined(__x86_64__)

#include <immintrin.h>

#include "rs/gf65536_kernels.h"
#include "util/simd_target.h"

ULVAR_TARGET_PUSH("avx2")

namespace {

inline __m256i table(const uint8_t* t)
{
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

}  // namespace

std::size_t gf16_region_avx2(uint8_t* dst, const uint8_t* src, std::size_t bytes, const Gf16Multiplier& t,
                             bool accumulate)
{
    // Per 128-bit half: even bytes (symbol low bytes) first, then odd ones.
    const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10,
                                           12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m256i join = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10,
                                          3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    const __m256i mask = _mm256_set1_epi8(0x0F);
    __m256i low[4], high[4];
    for (int i = 0; i < 4; ++i) {
        low[i] = table(t.low[i]);
        high[i] = table(t.high[i]);
    }
    std::size_t at = 0;
    for (; at + 64 <= bytes; at += 64) {
        const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at)), split);
        const __m256i b =
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at + 32)), split);
        const __m256i lo = _mm256_unpacklo_epi64(a, b);
        const __m256i hi = _mm256_unpackhi_epi64(a, b);
        const __m256i n0 = _mm256_and_si256(lo, mask);
        const __m256i n1 = _mm256_and_si256(_mm256_srli_epi16(lo, 4), mask);
        const __m256i n2 = _mm256_and_si256(hi, mask);
        const __m256i n3 = _mm256_and_si256(_mm256_srli_epi16(hi, 4), mask);
        const __m256i plo = _mm256_xor_si256(
            _mm256_xor_si256(_mm256_shuffle_epi8(low[0], n0), _mm256_shuffle_epi8(low[1], n1)),
            _mm256_xor_si256(_mm256_shuffle_epi8(low[2], n2), _mm256_shuffle_epi8(low[3], n3)));
        const __m256i phi = _mm256_xor_si256(
            _mm256_xor_si256(_mm256_shuffle_epi8(high[0], n0), _mm256_shuffle_epi8(high[1], n1)),
            _mm256_xor_si256(_mm256_shuffle_epi8(high[2], n2), _mm256_shuffle_epi8(high[3], n3)));
        __m256i ra = _mm256_shuffle_epi8(_mm256_unpacklo_epi64(plo, phi), join);
        __m256i rb = _mm256_shuffle_epi8(_mm256_unpackhi_epi64(plo, phi), join);
        __m256i* da = reinterpret_cast<__m256i*>(dst + at);
        __m256i* db = reinterpret_cast<__m256i*>(dst + at + 32);
        if (accumulate) {
            ra = _mm256_xor_si256(ra, _mm256_loadu_si256(da));
            rb = _mm256_xor_si256(rb, _mm256_loadu_si256(db));
        }
        _mm256_storeu_si256(da, ra);
        _mm256_storeu_si256(db, rb);
    }
    return at;
}

ULVAR_TARGET_POP()

#endif
