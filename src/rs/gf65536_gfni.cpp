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

std::size_t gf16_region_gfni(uint8_t* dst, const uint8_t* src, std::size_t bytes, const Gf16Multiplier& t,
                             bool accumulate)
{
    const __m512i low_low = _mm512_set1_epi64(static_cast<long long>(t.affine[0]));
    const __m512i high_low = _mm512_set1_epi64(static_cast<long long>(t.affine[1]));
    const __m512i low_high = _mm512_set1_epi64(static_cast<long long>(t.affine[2]));
    const __m512i high_high = _mm512_set1_epi64(static_cast<long long>(t.affine[3]));
    const __mmask64 odd = 0xAAAAAAAAAAAAAAAAull;
    std::size_t at = 0;
    for (; at + 64 <= bytes; at += 64) {
        const __m512i x = _mm512_loadu_si512(src + at);
        // Even bytes of the first, odd bytes of the second stay where they are.
        const __m512i same = _mm512_mask_blend_epi8(odd, _mm512_gf2p8affine_epi64_epi8(x, low_low, 0),
                                                    _mm512_gf2p8affine_epi64_epi8(x, high_high, 0));
        const __m512i down = _mm512_srli_epi16(_mm512_gf2p8affine_epi64_epi8(x, high_low, 0), 8);
        const __m512i up = _mm512_slli_epi16(_mm512_gf2p8affine_epi64_epi8(x, low_high, 0), 8);
        __m512i r = _mm512_ternarylogic_epi64(same, down, up, 0x96);
        if (accumulate)
            r = _mm512_xor_si512(r, _mm512_loadu_si512(dst + at));
        _mm512_storeu_si512(dst + at, r);
    }
    return at;
}

ULVAR_TARGET_POP()

#endif
