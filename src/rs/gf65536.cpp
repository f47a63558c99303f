#include "rs/gf65536.h"

#include <cstring>
#include <vector>

#include "rs/gf65536_kernels.h"
#include "rs/gf_region.h"
#include "util/cpu_features.h"

namespace {

struct Gf16Tables {
    // exp[i] = alpha^i for i < 2 * 65535, so that exp[log a + log b] needs
    // no reduction.
    std::vector<uint16_t> exp;
    std::vector<uint16_t> log;
};

Gf16Tables build()
{
    Gf16Tables t;
    t.exp.resize(2 * GF16_ORDER);
    t.log.assign(65536, 0);
    uint32_t x = 1;
    for (uint32_t i = 0; i < GF16_ORDER; ++i) {
        t.exp[i] = static_cast<uint16_t>(x);
        t.log[x] = static_cast<uint16_t>(i);
        x <<= 1;
        if (x & 0x10000)
            x ^= GF16_POLY;
    }
    for (uint32_t i = GF16_ORDER; i < 2 * GF16_ORDER; ++i)
        t.exp[i] = t.exp[i - GF16_ORDER];
    return t;
}

const Gf16Tables& tables()
{
    static const Gf16Tables t = build();
    return t;
}

// c times every byte value of the low and of the high half of a symbol:
// c * s = low[s & 0xFF] ^ high[s >> 8]. Built from c times each bit by
// linearity, so a table costs 512 XORs, not 512 multiplications.
struct SplitTable {
    uint16_t low[256];
    uint16_t high[256];
};

uint16_t times_x(uint16_t a)
{
    const uint32_t s = static_cast<uint32_t>(a) << 1;
    return static_cast<uint16_t>(s & 0x10000 ? s ^ GF16_POLY : s);
}

// c times each bit of a symbol: the columns of its 16 x 16 bit matrix.
void bit_images(uint16_t c, uint16_t bit[16])
{
    bit[0] = c;
    for (int b = 1; b < 16; ++b)
        bit[b] = times_x(bit[b - 1]);
}

void split_table(uint16_t c, SplitTable* t)
{
    uint16_t bit[16];
    bit_images(c, bit);
    t->low[0] = 0;
    t->high[0] = 0;
    for (int i = 1; i < 256; ++i) {
        const int low_bit = __builtin_ctz(static_cast<unsigned>(i));
        t->low[i] = t->low[i & (i - 1)] ^ bit[low_bit];
        t->high[i] = t->high[i & (i - 1)] ^ bit[low_bit + 8];
    }
}

// The widest kernel the CPU may use: 2 GFNI, 1 AVX2, 0 none.
int vector_kernel()
{
#if defined(__x86_64__)
    if (cpu_has(CPU_GFNI | CPU_AVX512 | CPU_AVX2))
        return 2;
    if (cpu_has(CPU_AVX2))
        return 1;
#endif
    return 0;
}

// The bytes a vector kernel did (a multiple of 64), the rest left to the
// portable loop.
std::size_t vector_with(uint8_t* dst, const uint8_t* src, std::size_t bytes, const Gf16Multiplier& t,
                        bool accumulate)
{
#if defined(__x86_64__)
    if (bytes >= 64) {
        switch (vector_kernel()) {
        case 2:
            return gf16_region_gfni(dst, src, bytes, t, accumulate);
        case 1:
            return gf16_region_avx2(dst, src, bytes, t, accumulate);
        default:
            break;
        }
    }
#else
    (void)dst, (void)src, (void)t, (void)accumulate;
#endif
    (void)bytes;
    return 0;
}

void nibble_tables(const uint16_t bit[16], Gf16Multiplier* t)
{
    for (int i = 0; i < 4; ++i) {
        uint16_t p[16];
        p[0] = 0;
        for (int v = 1; v < 16; ++v)
            p[v] = p[v & (v - 1)] ^ bit[4 * i + __builtin_ctz(static_cast<unsigned>(v))];
        for (int v = 0; v < 16; ++v) {
            t->low[i][v] = static_cast<uint8_t>(p[v]);
            t->high[i][v] = static_cast<uint8_t>(p[v] >> 8);
        }
    }
}

void affine_blocks(const uint16_t bit[16], Gf16Multiplier* t)
{
    // Row r of a block (byte 7 - r of its matrix) holds, at bit j, bit r of
    // the image of input bit j: the transpose of the images taken as the
    // bytes of one word, bytes reversed.
    for (int o = 0; o < 2; ++o)
        for (int in = 0; in < 2; ++in) {
            uint64_t x = 0;
            for (int j = 0; j < 8; ++j)
                x |= static_cast<uint64_t>((bit[8 * in + j] >> (8 * o)) & 0xFF) << (8 * j);
            uint64_t swap = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
            x ^= swap ^ (swap << 7);
            swap = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
            x ^= swap ^ (swap << 14);
            swap = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
            x ^= swap ^ (swap << 28);
            t->affine[2 * o + in] = __builtin_bswap64(x);
        }
}

// A multiplier for one product of `bytes` bytes: when the GFNI kernel
// takes them all, only its matrices are built (the nibble tables, which
// cost more to build, would go unread). Multipliers of a few kilobytes'
// products are built by the hundred thousand, so this matters.
void multiplier_for(uint16_t c, std::size_t bytes, Gf16Multiplier* t)
{
    if (bytes < 64 || bytes % 64 != 0 || vector_kernel() != 2) {
        gf16_multiplier(c, t);
        return;
    }
    t->c = c;
    uint16_t bit[16];
    bit_images(c, bit);
    affine_blocks(bit, t);
}

}  // namespace

void gf16_multiplier(uint16_t c, Gf16Multiplier* t)
{
    t->c = c;
    uint16_t bit[16];
    bit_images(c, bit);
    nibble_tables(bit, t);
    affine_blocks(bit, t);
}

namespace {

std::size_t vector_part(uint8_t* dst, const uint8_t* src, std::size_t bytes, uint16_t c, bool accumulate)
{
    if (bytes < 64 || vector_kernel() == 0)
        return 0;
    Gf16Multiplier t;
    multiplier_for(c, bytes - bytes % 64, &t);  // the rest is not the kernel's
    return vector_with(dst, src, bytes, t, accumulate);
}

}  // namespace

void gf16_region_mul_add_by(uint8_t* dst, const uint8_t* src, std::size_t bytes, const Gf16Multiplier& m)
{
    if (m.c == 0)
        return;
    std::size_t i = vector_with(dst, src, bytes, m, true);
    for (; i + 1 < bytes; i += 2) {
        const uint8_t a = src[i], b = src[i + 1];
        dst[i] ^= m.low[0][a & 15] ^ m.low[1][a >> 4] ^ m.low[2][b & 15] ^ m.low[3][b >> 4];
        dst[i + 1] ^= m.high[0][a & 15] ^ m.high[1][a >> 4] ^ m.high[2][b & 15] ^ m.high[3][b >> 4];
    }
}

uint16_t gf16_mul(uint16_t a, uint16_t b)
{
    if (a == 0 || b == 0)
        return 0;
    const Gf16Tables& t = tables();
    return t.exp[t.log[a] + t.log[b]];
}

uint16_t gf16_div(uint16_t a, uint16_t b)
{
    if (a == 0)
        return 0;
    const Gf16Tables& t = tables();
    return t.exp[t.log[a] + GF16_ORDER - t.log[b]];
}

uint16_t gf16_inv(uint16_t a)
{
    return gf16_div(1, a);
}

uint32_t gf16_log(uint16_t a)
{
    return tables().log[a];
}

uint16_t gf16_exp(uint64_t e)
{
    return tables().exp[e % GF16_ORDER];
}

void gf16_region_mul_add(uint8_t* dst, const uint8_t* src, std::size_t bytes, uint16_t c)
{
    if (c == 0)
        return;
    const std::size_t done = vector_part(dst, src, bytes, c, true);
    if (done == bytes)
        return;
    SplitTable t;
    split_table(c, &t);
    for (std::size_t i = done; i + 1 < bytes; i += 2) {
        const uint16_t p = t.low[src[i]] ^ t.high[src[i + 1]];
        dst[i] ^= static_cast<uint8_t>(p);
        dst[i + 1] ^= static_cast<uint8_t>(p >> 8);
    }
}

void gf16_region_mul(uint8_t* dst, std::size_t bytes, uint16_t c)
{
    if (c == 0) {
        std::memset(dst, 0, bytes);
        return;
    }
    const std::size_t done = vector_part(dst, dst, bytes, c, false);
    if (done == bytes)
        return;
    SplitTable t;
    split_table(c, &t);
    for (std::size_t i = done; i + 1 < bytes; i += 2) {
        const uint16_t p = t.low[dst[i]] ^ t.high[dst[i + 1]];
        dst[i] = static_cast<uint8_t>(p);
        dst[i + 1] = static_cast<uint8_t>(p >> 8);
    }
}

void gf16_region_mul_add_many(uint8_t* const* dst, const uint16_t* c, uint32_t count, const uint8_t* src,
                              std::size_t bytes)
{
    Gf16Multiplier m;
    for (uint32_t j = 0; j < count; ++j) {
        if (c[j] == 0)
            continue;
        multiplier_for(c[j], bytes, &m);
        gf16_region_mul_add_by(dst[j], src, bytes, m);
    }
}

void gf16_region_butterfly(uint8_t* a, uint8_t* b, std::size_t bytes, const Gf16Multiplier& m, bool inverse)
{
    std::size_t done = 0;
#if defined(__x86_64__)
    if (bytes >= 64 && vector_kernel() == 2)
        done = gf16_butterfly_gfni(a, b, bytes, m, inverse);
#endif
    if (done == bytes)
        return;
    a += done;
    b += done;
    bytes -= done;
    if (inverse) {
        gf_region_add(b, a, bytes);
        gf16_region_mul_add_by(a, b, bytes, m);
    } else {
        gf16_region_mul_add_by(a, b, bytes, m);
        gf_region_add(b, a, bytes);
    }
}
