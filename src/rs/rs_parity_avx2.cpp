// Parity register in one 32-byte AVX2 register (P > 16). AVX2 byte shifts
// work within 128-bit halves, so a shift across the whole register joins the
// upper half into the lower one first. Compiled for AVX2, chosen at run time.
#if defined(__x86_64__)

#include <immintrin.h>

#include "rs/rs_internal.h"
#include "util/simd_target.h"

// Everything below, the shared loop included (read after ULVAR_TARGET_PUSH),
// is compiled for AVX2; it has internal linkage, so no other file can pick
// these copies up.
ULVAR_TARGET_PUSH("avx2")

#include "rs/rs_parity_lanes.h"

namespace {

struct Avx2Register {
    using Value = __m256i;
    static constexpr int ROW_WORDS = 4;

    static Value zero() { return _mm256_setzero_si256(); }
    static uint32_t low32(Value r)
    {
        return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(r)));
    }
    // upper = (bytes 16..31, zeros); alignr then takes each half's bytes from
    // the pair (upper half : own half).
    static Value shift1(Value r)
    {
        return _mm256_alignr_epi8(_mm256_permute2x128_si256(r, r, 0x81), r, 1);
    }
    static Value shift4(Value r)
    {
        return _mm256_alignr_epi8(_mm256_permute2x128_si256(r, r, 0x81), r, 4);
    }
    static Value xor_row(Value r, const uint64_t* row)
    {
        return _mm256_xor_si256(r, _mm256_load_si256(reinterpret_cast<const __m256i*>(row)));
    }
    static void store(Value r, uint8_t* out)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), r);
    }
};

}  // namespace

void rs_parity_avx2(const RsParityTable& table, const uint8_t* data, std::size_t stride,
                    int count, int data_length, int zeros, uint8_t (*out)[RS_MAX_PARITY])
{
    run_count<Avx2Register>(table, data, stride, count, data_length, zeros, out);
}

ULVAR_TARGET_POP()

#endif
