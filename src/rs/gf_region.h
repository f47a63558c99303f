// Multiply-add over byte ranges in GF(256), the field of rs.h: the building
// block for codes that run many codewords side by side, one codeword per
// byte position of a row of equal-sized sectors.
//
// The product c * s is looked up in two 16-entry tables (c times the low
// nibble of s, c times the high nibble), with PSHUFB on CPUs that have SSSE3
// or AVX2 (chosen at run time) and a portable loop elsewhere; all paths give
// the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// dst[i] ^= c * src[i] for i < length. dst and src do not overlap, or are
// the same range.
void gf_region_mul_add(uint8_t* dst, const uint8_t* src, std::size_t length, uint8_t c);

// dst[i] ^= src[i] for i < length.
void gf_region_add(uint8_t* dst, const uint8_t* src, std::size_t length);

// out[t][i] ^= sum over p < sources of coef[t * sources + p] * src[p][i],
// for every t < outputs and i < length: several multiply-adds of the same
// sources at once, each source byte loaded once per few outputs and each
// output stored once. No out range overlaps a source.
void gf_region_dot(uint8_t* const* out, int outputs, const uint8_t* const* src, int sources,
                   const uint8_t* coef, std::size_t length);
