// Parity register in two 16-byte registers (P > 16), joined by SSSE3 byte
// alignment when it advances. Compiled for SSSE3 and chosen at run time.
#if defined(__x86_64__)

#include <immintrin.h>

#include "rs/rs_internal.h"
#include "util/simd_target.h"

// Everything below, the shared loop included (read after ULVAR_TARGET_PUSH),
// is compiled for SSSE3; it has internal linkage, so no other file can pick
// these copies up.
ULVAR_TARGET_PUSH("ssse3")

#include "rs/rs_parity_lanes.h"

namespace {

struct Ssse3Register {
    struct Value {
        __m128i lo, hi;
    };
    static constexpr int ROW_WORDS = 4;

    static Value zero() { return {_mm_setzero_si128(), _mm_setzero_si128()}; }
    static uint32_t low32(Value r) { return static_cast<uint32_t>(_mm_cvtsi128_si32(r.lo)); }
    static Value shift1(Value r) { return {_mm_alignr_epi8(r.hi, r.lo, 1), _mm_srli_si128(r.hi, 1)}; }
    static Value shift4(Value r) { return {_mm_alignr_epi8(r.hi, r.lo, 4), _mm_srli_si128(r.hi, 4)}; }
    static Value xor_row(Value r, const uint64_t* row)
    {
        const __m128i* halves = reinterpret_cast<const __m128i*>(row);
        return {_mm_xor_si128(r.lo, _mm_load_si128(halves)),
                _mm_xor_si128(r.hi, _mm_load_si128(halves + 1))};
    }
    static void store(Value r, uint8_t* out)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), r.lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), r.hi);
    }
};

}  // namespace

void rs_parity_ssse3(const RsParityTable& table, const uint8_t* data, std::size_t stride,
                     int count, int data_length, int zeros, uint8_t (*out)[RS_MAX_PARITY])
{
    run_count<Ssse3Register>(table, data, stride, count, data_length, zeros, out);
}

ULVAR_TARGET_POP()

#endif
