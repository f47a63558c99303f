// Nibble tables for every coefficient, the portable kernel and the choice of
// kernel for this CPU.
#include "rs/gf_region.h"

#include <cstring>

#include "rs/rs_internal.h"

namespace {

// Filled in once by build() and then only read, so a coefficient's tables and the kernel that uses
// them come from one lookup.
struct RegionTables {
    GfNibbleTables nibbles;
    GfRegionKernel kernel;
    GfDotKernel dot;  // null: one multiply-add at a time
};

void build(RegionTables* r)
{
    const RsTables& t = rs_tables();
    // Multiplication distributes over XOR, so two 16-entry rows per coefficient cover every byte:
    // c * 0xA7 is high[c][0xA] ^ low[c][7].
    for (int c = 0; c < 256; ++c)
        for (int i = 0; i < 16; ++i) {
            r->nibbles.low[c][i] = gf_mul(t, static_cast<uint8_t>(c), static_cast<uint8_t>(i));
            r->nibbles.high[c][i] = gf_mul(t, static_cast<uint8_t>(c), static_cast<uint8_t>(i << 4));
        }
    r->kernel = gf_region_portable;
    r->dot = nullptr;
#if defined(__x86_64__)
    __builtin_cpu_init();
    // Weakest first: each later test overwrites the choice before it, so a CPU with both features
    // ends up with the AVX2 kernel. Only AVX2 sets dot.
    if (__builtin_cpu_supports("ssse3"))
        r->kernel = gf_region_ssse3;
    if (__builtin_cpu_supports("avx2")) {
        r->kernel = gf_region_avx2;
        r->dot = gf_dot_avx2;
    }
#endif
}

const RegionTables& region_tables()
{
    static RegionTables tables;
    // The initializer of a function-local static runs once, even with concurrent first callers, so
    // nobody gets the tables half filled. The comma expression just gives build() a value to
    // initialize with.
    static const bool built = (build(&tables), true);
    (void)built;
    return tables;
}

}  // namespace

const GfNibbleTables& gf_nibble_tables()
{
    return region_tables().nibbles;
}

void gf_region_portable(uint8_t* dst, const uint8_t* src, std::size_t length,
                        const uint8_t* low, const uint8_t* high)
{
    for (std::size_t i = 0; i < length; ++i)
        dst[i] ^= static_cast<uint8_t>(low[src[i] & 0x0F] ^ high[src[i] >> 4]);
}

void gf_region_mul_add(uint8_t* dst, const uint8_t* src, std::size_t length, uint8_t c)
{
    if (c == 0 || length == 0)
        return;
    if (c == 1) {
        gf_region_add(dst, src, length);
        return;
    }
    const RegionTables& r = region_tables();
    r.kernel(dst, src, length, r.nibbles.low[c], r.nibbles.high[c]);
}

void gf_region_add(uint8_t* dst, const uint8_t* src, std::size_t length)
{
    // Word by word (the compiler keeps the copies in registers): a byte loop
    // with possibly overlapping ranges is not vectorized.
    std::size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        uint64_t a[4], b[4];
        // Both blocks are loaded before the store, so dst == src works and yields zeros; memcpy
        // also allows unaligned pointers.
        std::memcpy(a, dst + i, 32);
        std::memcpy(b, src + i, 32);
        for (int w = 0; w < 4; ++w)
            a[w] ^= b[w];
        std::memcpy(dst + i, a, 32);
    }
    for (; i < length; ++i)
        dst[i] ^= src[i];
}

void gf_region_dot(uint8_t* const* out, int outputs, const uint8_t* const* src, int sources,
                   const uint8_t* coef, std::size_t length)
{
    const RegionTables& r = region_tables();
    // Columns in blocks small enough that one block of every source stays
    // in the first-level cache while each group of outputs passes over it.
    const std::size_t block = sources <= 64 ? 512 : sources <= 128 ? 256 : 128;
    uint8_t* block_out[RS_DOT_OUTPUTS];
    const uint8_t* block_src[256];
    // block_src has room for 256 pointers. With more sources the dot kernel is skipped and the
    // loop below reads src directly.
    const int source_count = sources < 256 ? sources : 256;
    for (std::size_t at = 0; at < length; at += block) {
        // The last block may be short: 1100 bytes from 10 sources go as 512, 512 and 76.
        const std::size_t width = length - at < block ? length - at : block;
        for (int p = 0; p < source_count; ++p)
            block_src[p] = src[p] + at;
        for (int first = 0; first < outputs; first += RS_DOT_OUTPUTS) {
            const int count = outputs - first < RS_DOT_OUTPUTS ? outputs - first : RS_DOT_OUTPUTS;
            // coef holds one row of `sources` entries per output, so this is the row of output
            // `first`.
            const uint8_t* c = coef + static_cast<std::size_t>(first) * sources;
            for (int t = 0; t < count; ++t)
                block_out[t] = out[first + t] + at;
            std::size_t done = 0;
            if (r.dot != nullptr && source_count == sources)
                done = r.dot(block_out, count, block_src, sources, c, sources, width);
            // Finishes the bytes from `done` on for every output of the group, or the whole block
            // when no dot kernel ran and done is still 0.
            if (done < width)
                for (int t = 0; t < count; ++t)
                    for (int p = 0; p < sources; ++p)
                        gf_region_mul_add(block_out[t] + done, src[p] + at + done, width - done,
                                          c[static_cast<std::size_t>(t) * sources + p]);
        }
    }
}
