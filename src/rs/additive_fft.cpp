#include "rs/additive_fft.h"

#include <cstring>
#include <vector>

#include "rs/gf65536.h"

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

// Bytes of every piece taken through all levels before the next slice: the
// transform's working set then stays in the core's caches instead of
// streaming every piece from memory once per level.
constexpr std::size_t SLICE = 256;

namespace {

// The multiplier of level j's block b at n - (n >> j) + b: n - 1 in all.
std::vector<Gf16Multiplier> block_multipliers(int log_n, uint32_t shift)
{
    const uint32_t n = 1u << log_n;
    std::vector<Gf16Multiplier> m(n > 1 ? n - 1 : 0);
    for (int j = 0; j < log_n; ++j) {
        const uint32_t half = 1u << j;
        for (uint32_t s = 0, b = 0; s < n; s += 2 * half, ++b)
            gf16_multiplier(subspace_poly(j, static_cast<uint16_t>(shift ^ s)), &m[n - (n >> j) + b]);
    }
    return m;
}

template <typename Step>
void by_slices(uint8_t* const* pieces, uint32_t n, std::size_t bytes, Step step)
{
    std::vector<uint8_t*> at(n);
    for (std::size_t offset = 0; offset < bytes; offset += SLICE) {
        for (uint32_t i = 0; i < n; ++i)
            at[i] = pieces[i] + offset;
        step(at.data(), bytes - offset < SLICE ? bytes - offset : SLICE);
    }
}

}  // namespace

// Level j splits a block D = D0 + Wn_j D1 of 2^(j+1) coefficients at block
// start s: on the block's two halves of points, Wn_j takes the constants
// lambda = Wn_j(shift ^ s) and lambda + 1, so the halves are D0 + lambda D1
// and that plus D1, each a transform of half the size.
void additive_fft_plan(int log_n, uint32_t shift, AdditiveFftPlan* plan)
{
    plan->log_n = log_n;
    plan->shift = shift;
    plan->multipliers = block_multipliers(log_n, shift);
}

void additive_fft_planned(const AdditiveFftPlan& plan, uint8_t* const* pieces, std::size_t bytes)
{
    const int log_n = plan.log_n;
    const uint32_t n = 1u << log_n;
    const std::vector<Gf16Multiplier>& m = plan.multipliers;
    by_slices(pieces, n, bytes, [&](uint8_t* const* p, std::size_t length) {
        for (int j = log_n - 1; j >= 0; --j) {
            const uint32_t half = 1u << j;
            for (uint32_t s = 0, b = 0; s < n; s += 2 * half, ++b) {
                const Gf16Multiplier& lambda = m[n - (n >> j) + b];
                for (uint32_t i = s; i < s + half; ++i)
                    gf16_region_butterfly(p[i], p[i + half], length, lambda, false);
            }
        }
    });
}

void additive_ifft_planned(const AdditiveFftPlan& plan, uint8_t* const* pieces, std::size_t bytes)
{
    const int log_n = plan.log_n;
    const uint32_t n = 1u << log_n;
    const std::vector<Gf16Multiplier>& m = plan.multipliers;
    by_slices(pieces, n, bytes, [&](uint8_t* const* p, std::size_t length) {
        for (int j = 0; j < log_n; ++j) {
            const uint32_t half = 1u << j;
            for (uint32_t s = 0, b = 0; s < n; s += 2 * half, ++b) {
                const Gf16Multiplier& lambda = m[n - (n >> j) + b];
                for (uint32_t i = s; i < s + half; ++i)
                    gf16_region_butterfly(p[i], p[i + half], length, lambda, true);
            }
        }
    });
}

void additive_fft(uint8_t* const* pieces, int log_n, uint32_t shift, std::size_t bytes)
{
    AdditiveFftPlan plan;
    additive_fft_plan(log_n, shift, &plan);
    additive_fft_planned(plan, pieces, bytes);
}

void additive_ifft(uint8_t* const* pieces, int log_n, uint32_t shift, std::size_t bytes)
{
    AdditiveFftPlan plan;
    additive_fft_plan(log_n, shift, &plan);
    additive_ifft_planned(plan, pieces, bytes);
}

// D' = sum_i d_i sum_{j in bits(i)} Wn_j' X_(i - 2^j), so the new
// coefficient i is sum over the bits j clear in i of Wn_j' d_(i + 2^j). In
// ascending order every coefficient read is above i, still the old one, and
// the old d_i is no longer needed once i is reached.
void novel_derivative(uint8_t* const* pieces, int log_n, std::size_t bytes)
{
    const uint32_t n = 1u << log_n;
    Gf16Multiplier delta[ADDITIVE_FFT_MAX_LOG];
    for (int j = 0; j < log_n; ++j)
        gf16_multiplier(subspace_poly_derivative(j), &delta[j]);
    by_slices(pieces, n, bytes, [&](uint8_t* const* p, std::size_t length) {
        for (uint32_t i = 0; i < n; ++i) {
            std::memset(p[i], 0, length);
            for (int j = 0; j < log_n; ++j)
                if ((i & (1u << j)) == 0)
                    gf16_region_mul_add_by(p[i], p[i | (1u << j)], length, delta[j]);
        }
    });
}
