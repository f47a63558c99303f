// The additive Fourier transform over GF(2^16) (gf65536.h) in the novel
// polynomial basis of Lin, Chung and Han, on pieces of equal length (one
// transform per symbol position, all done together).
//
// Take the field's bits as its basis over GF(2): v_j = x^j, the element
// 1 << j, so the subspace V_j spanned by v_0 .. v_(j-1) is the elements
// 0 .. 2^j - 1 and the point of index u is the element u itself. The
// subspace polynomial W_j(x) = prod over a in V_j of (x - a) is linear over
// GF(2) (W_j(a + b) = W_j(a) + W_j(b)); normalized, Wn_j = W_j / W_j(v_j) is
// 0 on V_j and 1 on v_j. The novel basis is X_i = prod over the bits j of i
// of Wn_j, of degree i, so X_0 .. X_(n-1) span the polynomials of degree < n.
//
// For n = 2^log_n pieces and a shift that is a multiple of n (so that the
// points shift ^ u, u < n, are the coset shift + V_log_n):
//   additive_fft   coefficients d_0 .. d_(n-1) of D = sum d_i X_i in, the
//                  values D(shift ^ u) at piece u out;
//   additive_ifft  the inverse, values in, coefficients out;
//   novel_derivative   coefficients of D in, those of the formal derivative
//                  D' out (Wn_j' is a constant, so X_i' = sum over the bits j
//                  of i of Wn_j' X_(i - 2^j)).
// Each costs (n / 2) log_n multiply-adds of a piece, in place.
//
// Pure functions; the tables of Wn_j at the basis elements are built once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rs/gf65536.h"

constexpr int ADDITIVE_FFT_MAX_LOG = 16;

// Wn_j(x), 0 <= j < 16.
uint16_t subspace_poly(int j, uint16_t x);
// The constant Wn_j'.
uint16_t subspace_poly_derivative(int j);

// The n - 1 multipliers of the transforms of 2^log_n pieces at shift,
// built once for many calls (both directions use the same ones).
struct AdditiveFftPlan {
    int log_n = 0;
    uint32_t shift = 0;
    std::vector<Gf16Multiplier> multipliers;
};
void additive_fft_plan(int log_n, uint32_t shift, AdditiveFftPlan* plan);
void additive_fft_planned(const AdditiveFftPlan& plan, uint8_t* const* pieces, std::size_t bytes);
void additive_ifft_planned(const AdditiveFftPlan& plan, uint8_t* const* pieces, std::size_t bytes);

void additive_fft(uint8_t* const* pieces, int log_n, uint32_t shift, std::size_t bytes);
void additive_ifft(uint8_t* const* pieces, int log_n, uint32_t shift, std::size_t bytes);
void novel_derivative(uint8_t* const* pieces, int log_n, std::size_t bytes);
