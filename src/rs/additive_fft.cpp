#include "rs/additive_fft.h"

#include <cstring>

#include "rs/gf65536.h"
#include "rs/gf_region.h"

namespace {

struct SubspaceTables {
    uint16_t at_basis[16][16];  // Wn_j(v_l)
    uint16_t derivative[16];    // Wn_j'
};

SubspaceTables build()
{
    SubspaceTables t{};
    // W_0(x) = x and W_(j+1)(x) = W_j(x) (W_j(x) + W_j(v_j)): the product
    // over V_(j+1) = V_j + {0, v_j}. W_j' is the constant prod of the
    // nonzero elements of V_j: W_(j+1)' = W_j(v_j) W_j'.
    uint16_t w[16];  // W_j(v_l) for the current j, every l
    for (int l = 0; l < 16; ++l)
        w[l] = static_cast<uint16_t>(1u << l);
    uint16_t w_prime = 1;
    for (int j = 0; j < 16; ++j) {
        const uint16_t norm = w[j];  // W_j(v_j), nonzero as v_j is not in V_j
        for (int l = 0; l < 16; ++l)
            t.at_basis[j][l] = gf16_div(w[l], norm);
        t.derivative[j] = gf16_div(w_prime, norm);
        w_prime = gf16_mul(w_prime, norm);
        for (int l = 0; l < 16; ++l)
            w[l] = gf16_mul(w[l], static_cast<uint16_t>(w[l] ^ norm));
    }
    return t;
}

const SubspaceTables& tables()
{
    static const SubspaceTables t = build();
    return t;
}

}  // namespace

uint16_t subspace_poly(int j, uint16_t x)
{
    const SubspaceTables& t = tables();
    uint16_t value = 0;
    for (int l = j; l < 16; ++l)
        if (x & (1u << l))
            value ^= t.at_basis[j][l];
    return value;
}

uint16_t subspace_poly_derivative(int j)
{
    return tables().derivative[j];
}

// Level j splits a block D = D0 + Wn_j D1 of 2^(j+1) coefficients at block
// start s: on the block's two halves of points, Wn_j takes the constants
// lambda = Wn_j(shift ^ s) and lambda + 1, so the halves are D0 + lambda D1
// and that plus D1, each a transform of half the size.
void additive_fft(uint8_t* const* pieces, int log_n, uint32_t shift, std::size_t bytes)
{
    const uint32_t n = 1u << log_n;
    for (int j = log_n - 1; j >= 0; --j) {
        const uint32_t half = 1u << j;
        for (uint32_t s = 0; s < n; s += 2 * half) {
            const uint16_t lambda = subspace_poly(j, static_cast<uint16_t>(shift ^ s));
            for (uint32_t i = s; i < s + half; ++i) {
                gf16_region_mul_add(pieces[i], pieces[i + half], bytes, lambda);
                gf_region_add(pieces[i + half], pieces[i], bytes);
            }
        }
    }
}

void additive_ifft(uint8_t* const* pieces, int log_n, uint32_t shift, std::size_t bytes)
{
    const uint32_t n = 1u << log_n;
    for (int j = 0; j < log_n; ++j) {
        const uint32_t half = 1u << j;
        for (uint32_t s = 0; s < n; s += 2 * half) {
            const uint16_t lambda = subspace_poly(j, static_cast<uint16_t>(shift ^ s));
            for (uint32_t i = s; i < s + half; ++i) {
                gf_region_add(pieces[i + half], pieces[i], bytes);
                gf16_region_mul_add(pieces[i], pieces[i + half], bytes, lambda);
            }
        }
    }
}

// D' = sum_i d_i sum_{j in bits(i)} Wn_j' X_(i - 2^j), so the new
// coefficient i is sum over the bits j clear in i of Wn_j' d_(i + 2^j). In
// ascending order every coefficient read is above i, still the old one, and
// the old d_i is no longer needed once i is reached.
void novel_derivative(uint8_t* const* pieces, int log_n, std::size_t bytes)
{
    const uint32_t n = 1u << log_n;
    for (uint32_t i = 0; i < n; ++i) {
        std::memset(pieces[i], 0, bytes);
        for (int j = 0; j < log_n; ++j)
            if ((i & (1u << j)) == 0)
                gf16_region_mul_add(pieces[i], pieces[i | (1u << j)], bytes, subspace_poly_derivative(j));
    }
}
