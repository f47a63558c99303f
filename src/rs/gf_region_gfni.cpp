// The region multiply-add and dot product with GFNI on 64-byte AVX-512
// registers, chosen at run time. Multiplying by a constant c is linear over
// GF(2), so it is one 8 x 8 bit matrix, applied to 64 bytes by one
// VGF2P8AFFINEQB whatever the field polynomial (the instruction's own
// multiply, VGF2P8MULB, is for another polynomial and is not used).
#if defined(__x86_64__)

#include <immintrin.h>

#include "rs/rs_internal.h"
#include "util/simd_target.h"

// The processor must have the whole list, not GFNI alone, before anything down to the matching pop
// runs.
ULVAR_TARGET_PUSH("avx2,avx512f,avx512bw,avx512vl,gfni")

namespace {

// The instruction applies the matrix in each 64-bit lane to the eight bytes of that lane, so the
// one matrix is copied to all lanes. The final 0 is a constant XORed into every result; a
// multiplication has none.
inline __m512i times(__m512i s, uint64_t matrix)
{
    return _mm512_gf2p8affine_epi64_epi8(s, _mm512_set1_epi64(static_cast<long long>(matrix)), 0);
}

// The 32-byte form, for what the 64-byte loop of gf_region_gfni leaves over.
inline __m256i times(__m256i s, uint64_t matrix)
{
    return _mm256_gf2p8affine_epi64_epi8(s, _mm256_set1_epi64x(static_cast<long long>(matrix)), 0);
}

// Adds to output r the sum over p of source p times coef[r * coef_stride + p]. A coefficient
// directly selects its matrix, so no nibbles are split. The outputs stay in registers across all
// sources and are stored once per 64 bytes.
template <int Outputs>
std::size_t dot(uint8_t* const* out, const uint8_t* const* src, int sources, const uint8_t* coef,
                int coef_stride, std::size_t length)
{
    const uint64_t* matrices = gf_affine_matrices();
    const uint8_t* c0 = coef;
    const uint8_t* c1 = coef + coef_stride;
    const uint8_t* c2 = coef + 2 * coef_stride;
    const uint8_t* c3 = coef + 3 * coef_stride;
    std::size_t i = 0;
    for (; i + 64 <= length; i += 64) {
        // The old output bytes are part of the sum, so a caller that wants only the dot product
        // zeroes them first.
        __m512i a0 = _mm512_loadu_si512(out[0] + i);
        __m512i a1 = a0, a2 = a0, a3 = a0;
        if constexpr (Outputs > 1)
            a1 = _mm512_loadu_si512(out[1] + i);
        if constexpr (Outputs > 2)
            a2 = _mm512_loadu_si512(out[2] + i);
        if constexpr (Outputs > 3)
            a3 = _mm512_loadu_si512(out[3] + i);
        for (int p = 0; p < sources; ++p) {
            const __m512i s = _mm512_loadu_si512(src[p] + i);
            a0 = _mm512_xor_si512(a0, times(s, matrices[c0[p]]));
            if constexpr (Outputs > 1)
                a1 = _mm512_xor_si512(a1, times(s, matrices[c1[p]]));
            if constexpr (Outputs > 2)
                a2 = _mm512_xor_si512(a2, times(s, matrices[c2[p]]));
            if constexpr (Outputs > 3)
                a3 = _mm512_xor_si512(a3, times(s, matrices[c3[p]]));
        }
        _mm512_storeu_si512(out[0] + i, a0);
        if constexpr (Outputs > 1)
            _mm512_storeu_si512(out[1] + i, a1);
        if constexpr (Outputs > 2)
            _mm512_storeu_si512(out[2] + i, a2);
        if constexpr (Outputs > 3)
            _mm512_storeu_si512(out[3] + i, a3);
    }
    // The bytes done, a multiple of 64: 192 for a length of 200. The last 8 are then still to be
    // added by the caller in every output.
    return i;
}

}  // namespace

// Takes the two nibble tables, as the AVX2 and SSSE3 versions do. The vector loops need just the
// coefficient from them, but the portable tail uses both tables.
void gf_region_gfni(uint8_t* dst, const uint8_t* src, std::size_t length, const uint8_t* low,
                    const uint8_t* high)
{
    // low[1] is c times 1: the coefficient itself.
    const uint64_t matrix = gf_affine_matrices()[low[1]];
    std::size_t i = 0;
    for (; i + 64 <= length; i += 64) {
        const __m512i s = _mm512_loadu_si512(src + i);
        _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(dst + i), times(s, matrix)));
    }
    // At most one round, which leaves the portable code no more than 31 bytes.
    for (; i + 32 <= length; i += 32) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        __m256i* d = reinterpret_cast<__m256i*>(dst + i);
        _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), times(s, matrix)));
    }
    gf_region_portable(dst + i, src + i, length - i, low, high);
}

// Picks the instantiation for the output count, so that unused accumulators cost nothing in the
// loop.
std::size_t gf_dot_gfni(uint8_t* const* out, int outputs, const uint8_t* const* src, int sources,
                        const uint8_t* coef, int coef_stride, std::size_t length)
{
    switch (outputs) {
    case 1: return dot<1>(out, src, sources, coef, coef_stride, length);
    case 2: return dot<2>(out, src, sources, coef, coef_stride, length);
    case 3: return dot<3>(out, src, sources, coef, coef_stride, length);
    // Counts other than 1 to 3 all run with four outputs, so outputs must not be 0 or above 4.
    default: return dot<4>(out, src, sources, coef, coef_stride, length);
    }
}

ULVAR_TARGET_POP()

#endif
