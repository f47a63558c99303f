// Nibble tables for every coefficient, the portable kernel and the choice of
// kernel for this CPU.
#include "rs/gf_region.h"

#include "rs/rs_internal.h"

namespace {

struct RegionTables {
    GfNibbleTables nibbles;
    GfRegionKernel kernel;
};

void build(RegionTables* r)
{
    const RsTables& t = rs_tables();
    for (int c = 0; c < 256; ++c)
        for (int i = 0; i < 16; ++i) {
            r->nibbles.low[c][i] = gf_mul(t, static_cast<uint8_t>(c), static_cast<uint8_t>(i));
            r->nibbles.high[c][i] = gf_mul(t, static_cast<uint8_t>(c), static_cast<uint8_t>(i << 4));
        }
    r->kernel = gf_region_portable;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3"))
        r->kernel = gf_region_ssse3;
    if (__builtin_cpu_supports("avx2"))
        r->kernel = gf_region_avx2;
#endif
}

const RegionTables& region_tables()
{
    static RegionTables tables;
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
    for (std::size_t i = 0; i < length; ++i)
        dst[i] ^= src[i];
}
