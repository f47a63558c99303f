// The parity-register loop shared by every kernel, for a register type Reg
// that provides:
//   using Value;                         the register of one block
//   static constexpr int ROW_WORDS;      row length of the tables it reads
//   static Value zero();
//   static uint32_t low32(Value r);      register bytes 0..3, byte 0 lowest
//   static Value shift1(Value r);        drop byte 0, move the rest down
//   static Value shift4(Value r);        drop bytes 0..3
//   static Value xor_row(Value r, const uint64_t* row);
//   static void store(Value r, uint8_t* out);
//
// Four bytes advance at once: the register's top four bytes xor the next four
// input bytes give four independent row lookups, one per slice. Blocks
// advance side by side to hide each register's dependency chain. The steps
// are forced inline: a register of several words passed by value to an
// out-of-line step would live in memory.
//
// Only for inclusion by the kernel files. Everything here has internal
// linkage, so each file compiles it for its own instruction set (the SIMD
// files include it after their target pragma). Its byte order comes from
// rs_internal.h, which those files include before the pragma.
#pragma once

#include "rs/rs_internal.h"

namespace {

template <class Reg>
struct SliceRows {
    const uint64_t* slice[RS_SLICES];

    explicit SliceRows(const uint64_t* rows)
    {
        for (int s = 0; s < RS_SLICES; ++s)
            slice[s] = rows + s * 256 * Reg::ROW_WORDS;
    }
    const uint64_t* row(int s, uint32_t byte) const { return slice[s] + byte * Reg::ROW_WORDS; }
};

template <class Reg>
[[gnu::always_inline]] inline typename Reg::Value advance1(typename Reg::Value r, const SliceRows<Reg>& rows, uint32_t in)
{
    uint32_t f = (Reg::low32(r) ^ in) & 0xFF;
    return Reg::xor_row(Reg::shift1(r), rows.row(RS_SLICES - 1, f));
}

template <class Reg>
[[gnu::always_inline]] inline typename Reg::Value advance4(typename Reg::Value r, const SliceRows<Reg>& rows, uint32_t in)
{
    uint32_t c = Reg::low32(r) ^ in;
    typename Reg::Value next = Reg::shift4(r);
    next = Reg::xor_row(next, rows.row(0, c & 0xFF));
    next = Reg::xor_row(next, rows.row(1, (c >> 8) & 0xFF));
    next = Reg::xor_row(next, rows.row(2, (c >> 16) & 0xFF));
    return Reg::xor_row(next, rows.row(3, c >> 24));
}

template <class Reg, int Lanes>
void run_lanes(const RsParityTable& table, const uint8_t* data, std::size_t stride,
               int data_length, int zeros, uint8_t (*out)[RS_MAX_PARITY])
{
    const SliceRows<Reg> rows(table.rows);
    typename Reg::Value reg[Lanes];
    const uint8_t* lane[Lanes];
    for (int b = 0; b < Lanes; ++b) {
        reg[b] = Reg::zero();
        lane[b] = data + b * stride;
    }
    int i = 0;
    for (; i + 4 <= data_length; i += 4)
        for (int b = 0; b < Lanes; ++b)
            reg[b] = advance4<Reg>(reg[b], rows, get_le32(lane[b] + i));
    for (; i < data_length; ++i)
        for (int b = 0; b < Lanes; ++b)
            reg[b] = advance1<Reg>(reg[b], rows, lane[b][i]);
    int z = 0;
    for (; z + 4 <= zeros; z += 4)
        for (int b = 0; b < Lanes; ++b)
            reg[b] = advance4<Reg>(reg[b], rows, 0);
    for (; z < zeros; ++z)
        for (int b = 0; b < Lanes; ++b)
            reg[b] = advance1<Reg>(reg[b], rows, 0);
    for (int b = 0; b < Lanes; ++b)
        Reg::store(reg[b], out[b]);
}

// Runs count blocks, at most MaxLanes side by side (a register type that
// needs many machine registers per block does better with fewer lanes).
template <class Reg, int MaxLanes = RS_LANES>
void run_count(const RsParityTable& table, const uint8_t* data, std::size_t stride, int count,
               int data_length, int zeros, uint8_t (*out)[RS_MAX_PARITY])
{
    static_assert(RS_LANES == 8 && MaxLanes >= 1 && MaxLanes <= RS_LANES, "lane counts 1..8");
    while (count > 0) {
        int lanes = count < MaxLanes ? count : MaxLanes;
        switch (lanes) {
        case 1: run_lanes<Reg, 1>(table, data, stride, data_length, zeros, out); break;
        case 2: run_lanes<Reg, 2>(table, data, stride, data_length, zeros, out); break;
        case 3: run_lanes<Reg, 3>(table, data, stride, data_length, zeros, out); break;
        case 4: run_lanes<Reg, 4>(table, data, stride, data_length, zeros, out); break;
        case 5: run_lanes<Reg, 5>(table, data, stride, data_length, zeros, out); break;
        case 6: run_lanes<Reg, 6>(table, data, stride, data_length, zeros, out); break;
        case 7: run_lanes<Reg, 7>(table, data, stride, data_length, zeros, out); break;
        default: run_lanes<Reg, 8>(table, data, stride, data_length, zeros, out); break;
        }
        count -= lanes;
        data += lanes * stride;
        out += lanes;
    }
}

}  // namespace
