// Internal pieces of the Reed-Solomon codec: the field and parity tables and
// the parity-register kernels. Not part of the codec's contract; the tests
// use it to check every kernel against a reference.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "rs/rs.h"
#include "util/byte_order.h"

// Number of blocks one kernel call advances side by side. The parity
// register of one block is a long dependency chain (extract the top byte,
// look up its row, shift, xor); running independent blocks together hides it.
constexpr int RS_LANES = 8;

// Parity tables of one parity count P. Slice i (0..3) holds, for every byte
// value c, the P-byte row c * x^(P + 3 - i) mod g(x), coefficient of x^(P-1)
// first; slice 3 is the ordinary one-byte register update. Byte j of a row
// sits in bits 8 * (j % 8) of word j / 8 (on a little-endian CPU the bytes lie
// in memory in order). Rows are row_words 64-bit words long: 2 for P <= 16,
// 4 above.
struct RsParityTable {
    int parity = 0;
    int row_words = 0;
    const uint64_t* rows = nullptr;  // [4][256][row_words]
};

constexpr int RS_SLICES = 4;

// Computes the parity (remainder modulo g(x)) of `count` blocks, 1 <= count <=
// RS_LANES, that share the data length: block b consists of `data_length`
// bytes at data + b * stride followed by `zeros` zero bytes. out[b][0..P-1]
// receives block b's parity, coefficient of x^(P-1) first (bytes beyond P
// may be overwritten).
using RsParityKernel = void (*)(const RsParityTable& table, const uint8_t* data,
                                std::size_t stride, int count, int data_length, int zeros,
                                uint8_t (*out)[RS_MAX_PARITY]);

void rs_parity_portable(const RsParityTable& table, const uint8_t* data, std::size_t stride,
                        int count, int data_length, int zeros, uint8_t (*out)[RS_MAX_PARITY]);
#if defined(__x86_64__)
// One 16-byte register; P <= 16 only. SSE2 is part of every x86-64 CPU.
void rs_parity_sse2(const RsParityTable& table, const uint8_t* data, std::size_t stride,
                    int count, int data_length, int zeros, uint8_t (*out)[RS_MAX_PARITY]);
// Two 16-byte registers joined by byte alignment; P > 16 only. Needs SSSE3.
void rs_parity_ssse3(const RsParityTable& table, const uint8_t* data, std::size_t stride,
                     int count, int data_length, int zeros, uint8_t (*out)[RS_MAX_PARITY]);
// One 32-byte register; P > 16 only. Needs AVX2.
void rs_parity_avx2(const RsParityTable& table, const uint8_t* data, std::size_t stride,
                    int count, int data_length, int zeros, uint8_t (*out)[RS_MAX_PARITY]);
#endif

// Region multiply-add kernels (gf_region.h): dst[i] ^= low[src[i] & 15] ^
// high[src[i] >> 4], with low and high the 16-entry nibble tables of one
// coefficient.
using GfRegionKernel = void (*)(uint8_t* dst, const uint8_t* src, std::size_t length,
                                const uint8_t* low, const uint8_t* high);

void gf_region_portable(uint8_t* dst, const uint8_t* src, std::size_t length, const uint8_t* low,
                        const uint8_t* high);
#if defined(__x86_64__)
// Need SSSE3 and AVX2 respectively.
void gf_region_ssse3(uint8_t* dst, const uint8_t* src, std::size_t length, const uint8_t* low,
                     const uint8_t* high);
void gf_region_avx2(uint8_t* dst, const uint8_t* src, std::size_t length, const uint8_t* low,
                    const uint8_t* high);
// Needs GFNI, AVX-512 (F, BW, VL) and AVX2: gf_region_gfni_features().
void gf_region_gfni(uint8_t* dst, const uint8_t* src, std::size_t length, const uint8_t* low,
                    const uint8_t* high);
#endif
uint32_t gf_region_gfni_features();

// Multiplication by c as the 8 x 8 bit matrix of GF2P8AFFINEQB: byte 7 - i
// of entry c has bit j set when bit i of c * 2^j is.
const uint64_t* gf_affine_matrices();

// The dot-product kernels of gf_region_dot, for up to RS_DOT_OUTPUTS outputs
// per call; bytes past the last whole 32-byte step are left to the caller.
constexpr int RS_DOT_OUTPUTS = 4;
using GfDotKernel = std::size_t (*)(uint8_t* const* out, int outputs, const uint8_t* const* src,
                                    int sources, const uint8_t* coef, int coef_stride,
                                    std::size_t length);
#if defined(__x86_64__)
std::size_t gf_dot_avx2(uint8_t* const* out, int outputs, const uint8_t* const* src, int sources,
                        const uint8_t* coef, int coef_stride, std::size_t length);
// In 64-byte steps.
std::size_t gf_dot_gfni(uint8_t* const* out, int outputs, const uint8_t* const* src, int sources,
                        const uint8_t* coef, int coef_stride, std::size_t length);
#endif

// low[c][i] = c * i and high[c][i] = c * (i << 4) for every coefficient c.
struct GfNibbleTables {
    alignas(16) uint8_t low[256][16];
    alignas(16) uint8_t high[256][16];
};

// Built on first use and never changed afterwards.
const GfNibbleTables& gf_nibble_tables();

struct RsTables {
    uint8_t exp[512];   // exp[i] = alpha^(i mod 255)
    uint8_t log[256];   // log[alpha^i] = i; log[0] unused
    // exp_wide[i] = alpha^(i mod 255) for every log + j * e with j <= 32 and
    // e <= 255, so that whole sequences of powers index it without a modulo.
    uint8_t exp_wide[255 * (RS_MAX_PARITY + 1)];
    // g(x) for parity count 2 * h, lowest degree first: gen[h][0..2h], gen[h][2h] = 1.
    uint8_t gen[RS_MAX_PARITY / 2 + 1][RS_MAX_PARITY + 1];
    // Fastest kernel this CPU runs, for parity counts up to 16 and above 16.
    RsParityKernel kernel_small;
    RsParityKernel kernel_large;
};

// The field tables, built on first use and never changed afterwards.
const RsTables& rs_tables();

// The parity tables of an even parity count 2..32, built on first use of
// that count and never changed afterwards.
const RsParityTable& rs_parity_table(int parity);

inline RsParityKernel rs_kernel_for(const RsTables& tables, int parity)
{
    return parity <= 16 ? tables.kernel_small : tables.kernel_large;
}

// The parity of one block of d data bytes followed by zeros up to k.
inline void rs_block_parity(const RsTables& tables, const uint8_t* data, int d, int parity,
                            uint8_t (*out)[RS_MAX_PARITY])
{
    rs_kernel_for(tables, parity)(rs_parity_table(parity), data, 0, 1, d,
                                  RS_BLOCK_SIZE - parity - d, out);
}

// Asks for the next lane group's bytes while this one is being worked on.
inline void rs_prefetch(const uint8_t* next, std::size_t length)
{
    for (std::size_t at = 0; at < length; at += 64)
        __builtin_prefetch(next + at);
}

inline uint8_t gf_mul(const RsTables& t, uint8_t a, uint8_t b)
{
    if (a == 0 || b == 0)
        return 0;
    return t.exp[t.log[a] + t.log[b]];
}

// b must not be 0.
inline uint8_t gf_div(const RsTables& t, uint8_t a, uint8_t b)
{
    if (a == 0)
        return 0;
    return t.exp[t.log[a] + 255 - t.log[b]];
}

inline bool rs_parity_valid(int parity)
{
    return parity >= 0 && parity <= RS_MAX_PARITY && parity % 2 == 0;
}

// total + count for corrected counts, saturating at INT_MAX.
inline int rs_add_corrected(int total, int count)
{
    return total > INT_MAX - count ? INT_MAX : total + count;
}
