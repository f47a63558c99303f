// GF(2^16) region multiplication with GFNI on 64-byte AVX-512 registers.
// Multiplying a symbol by c is linear over GF(2): a 16 x 16 bit matrix, four
// 8 x 8 blocks, one per (input byte, output byte). VGF2P8AFFINEQB applies
// one block to every byte of a register; of the four results, the bytes
// that hold a wanted part are kept in place or moved to the other byte of
// their symbol with a 16-bit shift, so the symbols are never gathered apart.
#if defined(__x86_64__)

#include <immintrin.h>

#include "rs/gf65536_kernels.h"
#include "util/simd_target.h"

ULVAR_TARGET_PUSH("avx2,avx512f,avx512bw,avx512vl,gfni")

namespace {

struct Matrices {
    __m512i low_low, high_low, low_high, high_high;
    explicit Matrices(const Gf16Multiplier& t)
        : low_low(_mm512_set1_epi64(static_cast<long long>(t.affine[0]))),
          high_low(_mm512_set1_epi64(static_cast<long long>(t.affine[1]))),
          low_high(_mm512_set1_epi64(static_cast<long long>(t.affine[2]))),
          high_high(_mm512_set1_epi64(static_cast<long long>(t.affine[3])))
    {
    }
};

inline __m512i times(__m512i x, const Matrices& m)
{
    const __mmask64 odd = 0xAAAAAAAAAAAAAAAAull;
    // Even bytes of the first, odd bytes of the second stay where they are.
    const __m512i same = _mm512_mask_blend_epi8(odd, _mm512_gf2p8affine_epi64_epi8(x, m.low_low, 0),
                                                _mm512_gf2p8affine_epi64_epi8(x, m.high_high, 0));
    const __m512i down = _mm512_srli_epi16(_mm512_gf2p8affine_epi64_epi8(x, m.high_low, 0), 8);
    const __m512i up = _mm512_slli_epi16(_mm512_gf2p8affine_epi64_epi8(x, m.low_high, 0), 8);
    return _mm512_ternarylogic_epi64(same, down, up, 0x96);
}

}  // namespace

std::size_t gf16_region_gfni(uint8_t* dst, const uint8_t* src, std::size_t bytes, const Gf16Multiplier& t,
                             bool accumulate)
{
    const Matrices m(t);
    std::size_t at = 0;
    for (; at + 64 <= bytes; at += 64) {
        __m512i r = times(_mm512_loadu_si512(src + at), m);
        if (accumulate)
            r = _mm512_xor_si512(r, _mm512_loadu_si512(dst + at));
        _mm512_storeu_si512(dst + at, r);
    }
    return at;
}

std::size_t gf16_butterfly_gfni(uint8_t* a, uint8_t* b, std::size_t bytes, const Gf16Multiplier& t, bool inverse)
{
    const Matrices m(t);
    std::size_t at = 0;
    for (; at + 64 <= bytes; at += 64) {
        __m512i x = _mm512_loadu_si512(a + at);
        __m512i y = _mm512_loadu_si512(b + at);
        if (inverse) {
            y = _mm512_xor_si512(y, x);
            x = _mm512_xor_si512(x, times(y, m));
        } else {
            x = _mm512_xor_si512(x, times(y, m));
            y = _mm512_xor_si512(y, x);
        }
        _mm512_storeu_si512(a + at, x);
        _mm512_storeu_si512(b + at, y);
    }
    return at;
}

ULVAR_TARGET_POP()

#endif
