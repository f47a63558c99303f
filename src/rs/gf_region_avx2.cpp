// The region multiply-add in 32-byte AVX2 registers, two at a time, chosen at
// run time. VPSHUFB looks up within each 128-bit half, so both halves hold
// the same 16-entry table.
#if defined(__x86_64__)

#include <immintrin.h>

#include "rs/rs_internal.h"
#include "util/simd_target.h"

// Everything down to the matching pop uses AVX2 instructions, so it may be entered only on a
// processor that has them.
ULVAR_TARGET_PUSH("avx2")

namespace {

// Multiplies 32 bytes by one constant c. Multiplication distributes over XOR, so the product of a
// byte is the product of its low nibble XOR that of its high nibble: s = 0xA7 gives table_low[7] ^
// table_high[10], where table_high[10] is c times 0xA0.
inline __m256i product(__m256i s, __m256i table_low, __m256i table_high, __m256i mask)
{
    // The shift works on 16-bit lanes, so bits of the upper byte slide into the lower one; the
    // mask removes them. It also keeps bit 7 of every index clear, since VPSHUFB returns zero for
    // an index that has it set.
    return _mm256_xor_si256(
        _mm256_shuffle_epi8(table_low, _mm256_and_si256(s, mask)),
        _mm256_shuffle_epi8(table_high, _mm256_and_si256(_mm256_srli_epi16(s, 4), mask)));
}

}  // namespace

// Adds c times src to dst, addition being XOR, with no alignment needed. low and high must each
// have 16 readable bytes. For length 100 the first loop takes 64 bytes, the second 32 and
// gf_region_portable the last 4.
void gf_region_avx2(uint8_t* dst, const uint8_t* src, std::size_t length, const uint8_t* low,
                    const uint8_t* high)
{
    const __m256i table_low =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
    const __m256i table_high =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high)));
    const __m256i mask = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    // Written as i + 64 <= length because length - 64 would wrap for a short region.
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
    // Runs at most once, as fewer than 64 bytes are left here.
    for (; i + 32 <= length; i += 32) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        __m256i* d = reinterpret_cast<__m256i*>(dst + i);
        _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d),
                                                product(s, table_low, table_high, mask)));
    }
    gf_region_portable(dst + i, src + i, length - i, low, high);
}


namespace {

// Unlike the loads in gf_region_avx2, this one requires half to be 16-byte aligned, so the rows of
// GfNibbleTables must keep that alignment.
inline __m256i table(const uint8_t* half)
{
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(half)));
}

// The same nibble product as above, but the tables are chosen by c and the nibbles come in already
// split, so dot splits a source once for all its outputs.
inline __m256i term(const GfNibbleTables& tables, uint8_t c, __m256i low, __m256i high)
{
    return _mm256_xor_si256(_mm256_shuffle_epi8(table(tables.low[c]), low),
                            _mm256_shuffle_epi8(table(tables.high[c]), high));
}

// The accumulators are named variables, not an array: an array indexed in
// a loop would be kept in memory.
template <int Outputs>
std::size_t dot(uint8_t* const* out, const uint8_t* const* src, int sources, const uint8_t* coef,
                int coef_stride, std::size_t length)
{
    const GfNibbleTables& tables = gf_nibble_tables();
    const __m256i mask = _mm256_set1_epi8(0x0F);
    // Output r takes source p times coef[r * coef_stride + p]. Only the first Outputs rows are
    // read.
    const uint8_t* c0 = coef;
    const uint8_t* c1 = coef + coef_stride;
    const uint8_t* c2 = coef + 2 * coef_stride;
    const uint8_t* c3 = coef + 3 * coef_stride;
    std::size_t i = 0;
    // Positions are the outer loop and sources the inner one, so each output is loaded and stored
    // once per 32 bytes, however many sources there are.
    for (; i + 32 <= length; i += 32) {
        // Starting from the stored bytes makes this an addition to the outputs; for the plain dot
        // product they must be zero beforehand.
        __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out[0] + i));
        // These copies only give a value to accumulators that this instantiation leaves unused.
        __m256i a1 = a0, a2 = a0, a3 = a0;
        if constexpr (Outputs > 1)
            a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out[1] + i));
        if constexpr (Outputs > 2)
            a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out[2] + i));
        if constexpr (Outputs > 3)
            a3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out[3] + i));
        for (int p = 0; p < sources; ++p) {
            const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[p] + i));
            const __m256i low = _mm256_and_si256(s, mask);
            const __m256i high = _mm256_and_si256(_mm256_srli_epi16(s, 4), mask);
            a0 = _mm256_xor_si256(a0, term(tables, c0[p], low, high));
            if constexpr (Outputs > 1)
                a1 = _mm256_xor_si256(a1, term(tables, c1[p], low, high));
            if constexpr (Outputs > 2)
                a2 = _mm256_xor_si256(a2, term(tables, c2[p], low, high));
            if constexpr (Outputs > 3)
                a3 = _mm256_xor_si256(a3, term(tables, c3[p], low, high));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + i), a0);
        if constexpr (Outputs > 1)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + i), a1);
        if constexpr (Outputs > 2)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + i), a2);
        if constexpr (Outputs > 3)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3] + i), a3);
    }
    // The number of bytes done, the largest multiple of 32 within length: 96 for 100. The outputs
    // are untouched beyond it, and the caller has to finish them from that offset.
    return i;
}

}  // namespace

// Turns the run-time output count into a template argument, so the inner loop carries no test of
// it.
std::size_t gf_dot_avx2(uint8_t* const* out, int outputs, const uint8_t* const* src, int sources,
                        const uint8_t* coef, int coef_stride, std::size_t length)
{
    switch (outputs) {
    case 1: return dot<1>(out, src, sources, coef, coef_stride, length);
    case 2: return dot<2>(out, src, sources, coef, coef_stride, length);
    case 3: return dot<3>(out, src, sources, coef, coef_stride, length);
    // Four outputs, and also where any count outside 1 to 3 lands: four pointers and four
    // coefficient rows are then used, so outputs must lie in 1 to 4.
    default: return dot<4>(out, src, sources, coef, coef_stride, length);
    }
}

ULVAR_TARGET_POP()

#endif
