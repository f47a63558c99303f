// The GF(2^16) region kernels behind gf65536.h, for the files that define
// and choose them. A multiplication by c is given as eight 16-entry tables:
// low[i][v] and high[i][v] are the low and high byte of c * (v << 4i), for
// the four nibbles i of a symbol.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rs/gf65536.h"

// dst ^= c * src (accumulate) or dst = c * src over the largest multiple of
// 64 bytes within `bytes`; returns the bytes done. AVX2 only: callers check
// the CPU first.
std::size_t gf16_region_avx2(uint8_t* dst, const uint8_t* src, std::size_t bytes, const Gf16Multiplier& t,
                             bool accumulate);
// The same with GFNI on 64-byte AVX-512 registers (the four bit matrices
// of the multiplier), over the largest multiple of 64 bytes.
std::size_t gf16_region_gfni(uint8_t* dst, const uint8_t* src, std::size_t bytes, const Gf16Multiplier& t,
                             bool accumulate);
// gf16_region_butterfly's 64-byte blocks with GFNI.
std::size_t gf16_butterfly_gfni(uint8_t* a, uint8_t* b, std::size_t bytes, const Gf16Multiplier& t, bool inverse);
