// Parity register in one 16-byte SSE2 register (P <= 16): byte j of the
// register is byte j of the vector, so advancing it is a byte shift down.
#if defined(__x86_64__)

#include <immintrin.h>

#include "rs/rs_parity_lanes.h"

namespace {

struct Sse2Register {
    using Value = __m128i;
    static constexpr int ROW_WORDS = 2;

    static Value zero() { return _mm_setzero_si128(); }
    static uint32_t low32(Value r) { return static_cast<uint32_t>(_mm_cvtsi128_si32(r)); }
    static Value shift1(Value r) { return _mm_srli_si128(r, 1); }
    static Value shift4(Value r) { return _mm_srli_si128(r, 4); }
    static Value xor_row(Value r, const uint64_t* row)
    {
        return _mm_xor_si128(r, _mm_load_si128(reinterpret_cast<const __m128i*>(row)));
    }
    static void store(Value r, uint8_t* out)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), r);
    }
};

}  // namespace

void rs_parity_sse2(const RsParityTable& table, const uint8_t* data, std::size_t stride,
                    int count, int data_length, int zeros, uint8_t (*out)[RS_MAX_PARITY])
{
    run_count<Sse2Register>(table, data, stride, count, data_length, zeros, out);
}

#endif
