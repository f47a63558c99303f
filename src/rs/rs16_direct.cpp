/*
 * Restores lost pieces by solving a small linear system rather than transforming the whole
 * codeword. rs16_plan_direct chooses the parity pieces to use and inverts their matrix,
 * rs16_direct_accumulate adds up the surviving data, and rs16_direct_finish turns those sums into
 * the lost pieces, so it must wait until all data ranges are in. The coefficients are computed on
 * demand from the plan's coset factors, which are therefore filled before the matrix is built. The
 * two cost functions let a caller choose between this path and the transforms.
 */
#include "rs/rs16_direct.h"

#include <cstring>

#include "rs/gf65536.h"
#include "rs/gf_region.h"

uint16_t rs16_direct_coefficient(const Rs16DirectPlan& plan, uint32_t t, uint32_t data_index)
{
    // Data elements start at span and t is below it, so t ^ x is never zero. With span 4 and
    // data_index 5, x is 9, its coset is 2, and t = 1 divides by 8.
    const uint32_t x = plan.code.span() + data_index;
    return gf16_div(plan.coset_factor[x >> plan.code.log_span], static_cast<uint16_t>(t ^ x));
}

bool rs16_plan_direct(const Rs16Code& code, const bool* lost, Rs16DirectPlan* plan)
{
    // Built in a local, so *plan is unchanged when false is returned.
    Rs16DirectPlan p;
    p.code = code;
    for (uint32_t i = 0; i < code.data; ++i)
        if (lost[i])
            p.lost_data.push_back(i);
    std::vector<uint32_t> present;
    for (uint32_t t = 0; t < code.parity; ++t) {
        if (lost[code.data + t])
            p.lost_parity.push_back(t);
        else
            present.push_back(t);
    }
    const uint32_t e = static_cast<uint32_t>(p.lost_data.size());
    // This check also guarantees at least e entries in present, which the copy below relies on:
    // with parity 4, one parity and two data pieces lost, three are present and the first two are
    // used.
    if (e + p.lost_parity.size() > code.parity)
        return false;
    p.sums.assign(present.begin(), present.begin() + e);
    p.sums.insert(p.sums.end(), p.lost_parity.begin(), p.lost_parity.end());

    // L_W(a) / D per coset a + W.
    const uint32_t span = code.span();
    uint16_t d = 1;
    for (uint32_t w = 1; w < span; ++w)
        d = gf16_mul(d, static_cast<uint16_t>(w));
    p.coset_factor.assign(code.length() >> code.log_span, 0);
    // Coset 0 is the parity's own and keeps 0. For c >= 1 no element of the coset is zero, so each
    // factor is nonzero.
    for (uint32_t c = 1; c <= code.chunks(); ++c) {
        uint16_t l = 1;
        for (uint32_t w = 0; w < span; ++w)
            l = gf16_mul(l, static_cast<uint16_t>((c * span) ^ w));
        p.coset_factor[c] = gf16_div(l, d);
    }

    // Gauss-Jordan on [A | I], A[j][x] = G(sums[j], lost_data[x]).
    std::vector<uint16_t> a(static_cast<std::size_t>(e) * e), inv(static_cast<std::size_t>(e) * e, 0);
    for (uint32_t j = 0; j < e; ++j) {
        for (uint32_t x = 0; x < e; ++x)
            a[j * e + x] = rs16_direct_coefficient(p, p.sums[j], p.lost_data[x]);
        inv[j * e + j] = 1;
    }
    for (uint32_t col = 0; col < e; ++col) {
        uint32_t pivot = col;
        while (pivot < e && a[pivot * e + col] == 0)
            ++pivot;
        if (pivot == e)
            return false;  // never for this code: the matrix is a scaled Cauchy one
        for (uint32_t x = 0; x < e; ++x) {
            std::swap(a[col * e + x], a[pivot * e + x]);
            std::swap(inv[col * e + x], inv[pivot * e + x]);
        }
        const uint16_t scale = gf16_inv(a[col * e + col]);
        for (uint32_t x = 0; x < e; ++x) {
            a[col * e + x] = gf16_mul(a[col * e + x], scale);
            inv[col * e + x] = gf16_mul(inv[col * e + x], scale);
        }
        for (uint32_t j = 0; j < e; ++j) {
            // A copy is needed: the loop below clears a[j * e + col] at x == col while the old
            // value is still in use.
            const uint16_t f = a[j * e + col];
            if (j == col || f == 0)
                continue;
            for (uint32_t x = 0; x < e; ++x) {
                a[j * e + x] ^= gf16_mul(f, a[col * e + x]);
                inv[j * e + x] ^= gf16_mul(f, inv[col * e + x]);
            }
        }
    }
    p.inverse = std::move(inv);
    *plan = std::move(p);
    return true;
}

uint64_t rs16_direct_cost(const Rs16Code& code, uint32_t lost_data, uint32_t lost_parity)
{
    // The first term is the accumulation; the second is e * e for the inverse and e * f for the
    // lost parity. With 100 data pieces, two of them and one parity lost: 3 * 98 + 2 * 3 = 300.
    // lost_data must not exceed code.data, or the subtraction wraps.
    const uint64_t sums = uint64_t{lost_data} + lost_parity;
    return sums * (code.data - lost_data) + uint64_t{lost_data} * sums;
}

uint64_t rs16_transform_cost(const Rs16Code& code)
{
    // Three transforms of n elements, and the scaling before and after.
    return 3 * (uint64_t{code.length()} / 2) * code.log_length + 2 * uint64_t{code.length()};
}

void rs16_direct_accumulate(const Rs16DirectPlan& plan, uint32_t first, uint32_t end,
                            const uint8_t* const* pieces, uint8_t* const* accumulators, std::size_t bytes)
{
    // lost_data is ascending, so one cursor moved to the start of the range finds every lost piece
    // in it.
    std::size_t next_lost = 0;
    while (next_lost < plan.lost_data.size() && plan.lost_data[next_lost] < first)
        ++next_lost;
    const uint32_t count = plan.accumulators();
    std::vector<uint16_t> coefficients(count);
    for (uint32_t i = first; i < end; ++i) {
        if (next_lost < plan.lost_data.size() && plan.lost_data[next_lost] == i) {
            ++next_lost;
            continue;
        }
        // All coefficients of a piece are gathered first, so one call can feed it to every
        // accumulator.
        for (uint32_t j = 0; j < count; ++j)
            coefficients[j] = rs16_direct_coefficient(plan, plan.sums[j], i);
        gf16_region_mul_add_many(accumulators, coefficients.data(), count, pieces[i], bytes);
    }
}

void rs16_direct_finish(const Rs16DirectPlan& plan, uint8_t* const* pieces, uint8_t* const* accumulators,
                        std::size_t bytes)
{
    const uint32_t k = plan.code.data;
    const std::size_t e = plan.lost_data.size();
    // Addition and subtraction are both XOR, so adding the stored parity leaves just the lost
    // data's share, s_x.
    for (std::size_t x = 0; x < e; ++x)
        gf_region_add(accumulators[x], pieces[k + plan.sums[x]], bytes);
    // Lost data comes first because the lost parity below is computed from it.
    for (std::size_t j = 0; j < e; ++j) {
        uint8_t* out = pieces[plan.lost_data[j]];
        std::memset(out, 0, bytes);
        for (std::size_t x = 0; x < e; ++x)
            gf16_region_mul_add(out, accumulators[x], bytes, plan.inverse[j * e + x]);
    }
    // These accumulators already hold the present data's share and lack only that of the restored
    // pieces.
    for (std::size_t y = 0; y < plan.lost_parity.size(); ++y) {
        uint8_t* sum = accumulators[e + y];
        for (std::size_t j = 0; j < e; ++j)
            gf16_region_mul_add(sum, pieces[plan.lost_data[j]], bytes,
                                rs16_direct_coefficient(plan, plan.lost_parity[y], plan.lost_data[j]));
        std::memcpy(pieces[k + plan.lost_parity[y]], sum, bytes);
    }
}
