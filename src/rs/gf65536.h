// Arithmetic in GF(2^16), the field of the long erasure code of
// rs16_erasures.h: polynomial x^16 + x^12 + x^3 + x + 1 (0x1100B), whose
// root alpha = 2 generates the multiplicative group of order 65535.
//
// An element is a uint16_t, bit i the coefficient of x^i, so that addition
// is XOR. In byte ranges ("regions") symbol i is the little-endian pair of
// bytes 2i, 2i+1; region lengths are even.
//
// Pure functions; the only state is the log and exp tables, built on first
// use (thread-safe) and never changed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t GF16_POLY = 0x1100B;
constexpr uint32_t GF16_ORDER = 65535;  // of the multiplicative group

uint16_t gf16_mul(uint16_t a, uint16_t b);
// a / b, b != 0.
uint16_t gf16_div(uint16_t a, uint16_t b);
// 1 / a, a != 0.
uint16_t gf16_inv(uint16_t a);
// log_alpha a in [0, 65535), a != 0.
uint32_t gf16_log(uint16_t a);
// alpha^e for any e (taken modulo 65535).
uint16_t gf16_exp(uint64_t e);

// A multiplication by c prepared once for many regions: low[i][v] and
// high[i][v] are the low and high byte of c * (v << 4i), for the four
// nibbles i of a symbol; affine[2 o + i] is the 8 x 8 bit matrix (in the
// layout of GF2P8AFFINEQB) taking input byte i of a symbol (0 low, 1 high)
// to its part of output byte o.
struct Gf16Multiplier {
    alignas(16) uint8_t low[4][16];
    alignas(16) uint8_t high[4][16];
    uint64_t affine[4];
    uint16_t c = 0;
};
void gf16_multiplier(uint16_t c, Gf16Multiplier* m);
void gf16_region_mul_add_by(uint8_t* dst, const uint8_t* src, std::size_t bytes, const Gf16Multiplier& m);
// The butterfly of the additive transforms on two regions a and b (which
// do not overlap): a ^= c b, then b ^= a; inverse: b ^= a, then a ^= c b.
// One pass over both instead of two.
void gf16_region_butterfly(uint8_t* a, uint8_t* b, std::size_t bytes, const Gf16Multiplier& m, bool inverse);
// dst[j][i] ^= c[j] * src[i] for the `count` regions dst[j]: one source
// read once for several products.
void gf16_region_mul_add_many(uint8_t* const* dst, const uint16_t* c, uint32_t count, const uint8_t* src,
                              std::size_t bytes);

// dst[i] ^= c * src[i] for every symbol i of the `bytes`-long regions
// (bytes even). dst and src are the same range or do not overlap.
void gf16_region_mul_add(uint8_t* dst, const uint8_t* src, std::size_t bytes, uint16_t c);
// dst[i] = c * dst[i].
void gf16_region_mul(uint8_t* dst, std::size_t bytes, uint16_t c);
