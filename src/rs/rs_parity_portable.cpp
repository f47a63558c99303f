// Parity register in plain 64-bit words: byte j of the register is bits
// 8 * (j % 8) of word j / 8, so advancing it is a right shift across words.
// The word loops are unrolled by request: left as loops, the register would
// be kept in memory.
#include "rs/rs_parity_lanes.h"

namespace {

template <int Words, int RowWords>
struct WordRegister {
    struct Value {
        uint64_t w[Words];
    };
    static constexpr int ROW_WORDS = RowWords;

    static Value zero() { return Value{}; }
    static uint32_t low32(const Value& r) { return static_cast<uint32_t>(r.w[0]); }
    template <int Bits>
    static Value shift(const Value& r)
    {
        Value next;
#if !defined(__clang__)
#pragma GCC unroll 4
#endif
        for (int i = 0; i + 1 < Words; ++i)
            next.w[i] = (r.w[i] >> Bits) | (r.w[i + 1] << (64 - Bits));
        next.w[Words - 1] = r.w[Words - 1] >> Bits;
        return next;
    }
    static Value shift1(const Value& r) { return shift<8>(r); }
    static Value shift4(const Value& r) { return shift<32>(r); }
    static Value xor_row(Value r, const uint64_t* row)
    {
#if !defined(__clang__)
#pragma GCC unroll 4
#endif
        for (int i = 0; i < Words; ++i)
            r.w[i] ^= row[i];
        return r;
    }
    static void store(const Value& r, uint8_t* out)
    {
        for (int j = 0; j < 8 * Words; ++j)
            out[j] = static_cast<uint8_t>(r.w[j / 8] >> (8 * (j % 8)));
    }
};

}  // namespace

void rs_parity_portable(const RsParityTable& table, const uint8_t* data, std::size_t stride,
                        int count, int data_length, int zeros, uint8_t (*out)[RS_MAX_PARITY])
{
    if (table.parity <= 8)
        run_count<WordRegister<1, 2>>(table, data, stride, count, data_length, zeros, out);
    else if (table.parity <= 16)
        run_count<WordRegister<2, 2>>(table, data, stride, count, data_length, zeros, out);
    else if (table.parity <= 24)
        run_count<WordRegister<3, 4>>(table, data, stride, count, data_length, zeros, out);
    else
        run_count<WordRegister<4, 4>>(table, data, stride, count, data_length, zeros, out);
}
