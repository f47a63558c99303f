#include "rs/rs16_errors.h"

#include <algorithm>
#include <cstring>

#include "rs/additive_fft.h"
#include "rs/gf65536.h"
#include "rs/gf_region.h"

namespace {

// Syndromes past the locator's need that must agree before a column is
// taken: a wrong locator passes them with odds about 2^-64, and must then
// also have all its roots among the candidates.
constexpr uint32_t MARGIN = 4;
// Errors-only syndromes tried first; doubled while columns are unsettled.
constexpr uint32_t FIRST_ROUND = 32;

uint16_t get16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// G(x) = prod over the unstored parity elements m .. M-1 of (x - v), for x
// outside them: directly, or as prod over the span of (x - u), the subspace
// polynomial W(x) = Wn(x) W(M), divided by the stored ones, whichever is
// fewer products.
struct UnstoredPoly {
    uint32_t m = 0, span = 0;
    int log_span = 0;
    uint16_t w_at_span = 1;  // W(M)
    explicit UnstoredPoly(const Rs16Code& code)
        : m(code.parity), span(code.span()), log_span(code.log_span)
    {
        for (uint32_t u = 0; u < span; ++u)
            w_at_span = gf16_mul(w_at_span, static_cast<uint16_t>(span ^ u));
    }
    uint16_t at(uint16_t x) const
    {
        uint16_t value = 1;
        if (span - m <= m || x < span) {
            for (uint32_t v = m; v < span; ++v)
                value = gf16_mul(value, static_cast<uint16_t>(x ^ v));
            return value;
        }
        value = gf16_mul(subspace_poly(log_span, x), w_at_span);
        uint16_t stored = 1;
        for (uint32_t t = 0; t < m; ++t)
            stored = gf16_mul(stored, static_cast<uint16_t>(x ^ t));
        return gf16_div(value, stored);
    }
};

uint16_t poly_eval(const uint16_t* coef, uint32_t count, uint16_t z)
{
    uint16_t value = 0;
    for (uint32_t i = count; i-- > 0;)
        value = static_cast<uint16_t>(gf16_mul(value, z) ^ coef[i]);
    return value;
}

// Berlekamp-Massey over s[0 .. count-1]: the connection polynomial c (c[0]
// = 1) of least degree L generating the sequence. Returns L, and in *last
// the index of the last nonzero discrepancy (-1 for none).
uint32_t berlekamp_massey(const uint16_t* s, uint32_t count, std::vector<uint16_t>* c, std::vector<uint16_t>* b,
                          std::vector<uint16_t>* t, int64_t* last)
{
    c->assign(count + 1, 0);
    b->assign(count + 1, 0);
    (*c)[0] = 1;
    (*b)[0] = 1;
    uint32_t length = 0, shift = 1;
    uint16_t previous = 1;
    *last = -1;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t d = s[i];
        for (uint32_t l = 1; l <= length; ++l)
            d ^= gf16_mul((*c)[l], s[i - l]);
        if (d == 0) {
            ++shift;
            continue;
        }
        *last = i;
        const uint16_t factor = gf16_div(d, previous);
        if (2 * length <= i) {
            *t = *c;
            for (uint32_t l = 0; l + shift <= count; ++l)
                (*c)[l + shift] ^= gf16_mul(factor, (*b)[l]);
            length = i + 1 - length;
            b->swap(*t);
            previous = d;
            shift = 1;
        } else {
            for (uint32_t l = 0; l + shift <= count; ++l)
                (*c)[l + shift] ^= gf16_mul(factor, (*b)[l]);
            ++shift;
        }
    }
    return length;
}

struct ColumnWork {
    std::vector<uint16_t> syndromes, forney, c, b, t, psi, omega;
    std::vector<uint16_t> values;
};

enum class Column { unsettled, clean, located, corrected, failed };

// The error locator of one column from its first `used` syndromes (in
// w->syndromes), into *sigma: located when settled, unsettled when more
// syndromes are needed (and available). gamma is the locator of the
// erased elements.
Column locate_column(const std::vector<uint16_t>& gamma, uint32_t used, bool last_round, ColumnWork* w,
                     std::vector<uint16_t>* sigma)
{
    const uint32_t f = static_cast<uint32_t>(gamma.size()) - 1;
    const uint32_t count = used - f;
    w->forney.assign(count, 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t v = 0;
        for (uint32_t l = 0; l <= f; ++l)
            v ^= gf16_mul(gamma[l], w->syndromes[i + f - l]);
        w->forney[i] = v;
    }
    int64_t last = -1;
    const uint32_t length = berlekamp_massey(w->forney.data(), count, &w->c, &w->b, &w->t, &last);
    const bool settled = 2 * length + MARGIN <= count && last + static_cast<int64_t>(MARGIN) < count;
    if (!settled)
        return last_round ? Column::failed : Column::unsettled;
    if (length == 0 && f == 0)
        return Column::clean;
    sigma->assign(w->c.begin(), w->c.begin() + length + 1);
    return Column::located;
}

// Chien search over the candidates for many columns at once: at candidate
// X, Horner's rule on the reversed locators (padded with leading zeros to
// the longest) multiplies every column's value by the same X, one region
// product per coefficient. roots[i] gets the candidates where column
// batch[i]'s locator vanishes.
void find_roots(const Rs16ErrorsPlan& plan, const std::vector<uint8_t>& extra, const std::vector<std::size_t>& batch,
                const std::vector<std::vector<uint16_t>>& sigma, std::vector<std::vector<uint32_t>>* roots)
{
    const std::size_t count = batch.size();
    std::size_t longest = 0;
    for (const std::size_t col : batch)
        longest = std::max(longest, sigma[col].size() - 1);
    roots->assign(count, {});
    if (longest == 0)
        return;
    const std::size_t row = 2 * count;
    std::vector<uint8_t> coef((longest + 1) * row, 0), value(row), next(row);
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<uint16_t>& s = sigma[batch[i]];
        const std::size_t pad = longest - (s.size() - 1);
        for (std::size_t l = 0; l < s.size(); ++l) {
            coef[(pad + l) * row + 2 * i] = static_cast<uint8_t>(s[l]);
            coef[(pad + l) * row + 2 * i + 1] = static_cast<uint8_t>(s[l] >> 8);
        }
    }
    for (uint32_t a = 0; a < plan.candidates; ++a) {
        if (extra[a])
            continue;
        std::memcpy(value.data(), coef.data(), row);
        for (std::size_t l = 1; l <= longest; ++l) {
            std::memcpy(next.data(), coef.data() + l * row, row);
            gf16_region_mul_add_by(next.data(), value.data(), row, plan.multiplier[a]);
            value.swap(next);
        }
        for (std::size_t i = 0; i < count; ++i)
            if (value[2 * i] == 0 && value[2 * i + 1] == 0)
                (*roots)[i].push_back(a);
    }
}

// Forney's values at the roots and the erased elements of a located
// column; false when they cannot be had.
bool column_values(const Rs16ErrorsPlan& plan, const std::vector<uint16_t>& gamma, const std::vector<uint16_t>& sigma,
                   const std::vector<uint32_t>& roots, ColumnWork* w)
{
    const uint32_t f = static_cast<uint32_t>(gamma.size()) - 1;
    const uint32_t length = static_cast<uint32_t>(sigma.size()) - 1;
    // Psi = Gamma sigma, Omega = S Psi mod z^(f + L).
    const uint32_t degree = f + length;
    w->psi.assign(degree + 1, 0);
    for (uint32_t i = 0; i <= f; ++i)
        for (uint32_t l = 0; l <= length; ++l)
            w->psi[i + l] ^= gf16_mul(gamma[i], sigma[l]);
    w->omega.assign(degree, 0);
    for (uint32_t i = 0; i < degree; ++i) {
        uint16_t v = 0;
        for (uint32_t l = 0; l <= i; ++l)
            v ^= gf16_mul(w->syndromes[i - l], w->psi[l]);
        w->omega[i] = v;
    }
    w->values.resize(roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const uint32_t a = roots[i];
        const uint16_t z = gf16_inv(plan.element[a]);
        const uint16_t z2 = gf16_mul(z, z);
        uint16_t derivative = 0, power = 1;  // sum over odd l of psi_l z^(l-1)
        for (uint32_t l = 1; l <= degree; l += 2) {
            derivative ^= gf16_mul(w->psi[l], power);
            power = gf16_mul(power, z2);
        }
        if (derivative == 0)
            return false;
        const uint16_t omega = poly_eval(w->omega.data(), degree, z);
        w->values[i] = gf16_mul(gf16_div(omega, derivative), plan.inverse_g[a]);
    }
    return true;
}

}  // namespace

bool rs16_plan_errors(const Rs16Code& code, const Rs16Piece* kinds, Rs16ErrorsPlan* plan)
{
    const uint32_t k = code.data, m = code.parity, span = code.span();
    const UnstoredPoly g(code);
    Rs16ErrorsPlan p;
    p.code = code;
    std::vector<uint32_t> erased;
    for (uint32_t i = 0; i < k + m; ++i) {
        if (i == k)  // parity 0, element 0: outside every check
            continue;
        if (kinds[i] == Rs16Piece::candidate)
            p.piece.push_back(i);
        else if (kinds[i] == Rs16Piece::erased)
            erased.push_back(i);
    }
    p.candidates = static_cast<uint32_t>(p.piece.size());
    const uint32_t f = static_cast<uint32_t>(erased.size());
    if (f > rs16_most_erasures(code))
        return false;
    p.piece.insert(p.piece.end(), erased.begin(), erased.end());
    for (const uint32_t i : p.piece) {
        const uint16_t x = static_cast<uint16_t>(i < k ? span + i : i - k);
        p.element.push_back(x);
        p.inverse_g.push_back(gf16_inv(g.at(x)));
    }
    p.multiplier.resize(p.candidates);
    for (uint32_t a = 0; a < p.candidates; ++a)
        gf16_multiplier(p.element[a], &p.multiplier[a]);
    p.parity_g.resize(m);
    for (uint32_t t = 0; t < m; ++t)
        p.parity_g[t] = g.at(static_cast<uint16_t>(t));
    *plan = std::move(p);
    return true;
}

uint32_t rs16_most_erasures(const Rs16Code& code)
{
    return code.parity < 3 + MARGIN ? 0 : code.parity - 3 - MARGIN;
}

void rs16_correct_errors(const Rs16ErrorsPlan& plan, uint8_t* const* pieces, std::size_t bytes,
                         const std::vector<uint32_t>& also_erased, Rs16ErrorsResult* result)
{
    const Rs16Code& code = plan.code;
    const uint32_t k = code.data, m = code.parity, span = code.span();
    const uint32_t most = m - 1;
    // The erased elements here: the plan's, and the candidates named.
    std::vector<uint8_t> extra(plan.candidates, 0);
    std::vector<uint32_t> erased;
    if (plan.piece.size() - plan.candidates + also_erased.size() <= rs16_most_erasures(code))
        for (const uint32_t a : also_erased)
            if (a < plan.candidates && !extra[a]) {
                extra[a] = 1;
                erased.push_back(a);
            }
    for (uint32_t a = plan.candidates; a < plan.piece.size(); ++a)
        erased.push_back(a);
    std::vector<uint16_t> gamma(1, 1);
    for (const uint32_t a : erased) {
        gamma.push_back(0);
        for (std::size_t l = gamma.size() - 1; l > 0; --l)
            gamma[l] ^= gf16_mul(plan.element[a], gamma[l - 1]);
    }
    const uint32_t f = static_cast<uint32_t>(erased.size());
    const std::size_t columns = bytes / 2;

    // Delta_t: the stored parity plus that of the received data.
    std::vector<uint8_t> sum_bytes(static_cast<std::size_t>(span) * bytes, 0), scratch_bytes(sum_bytes.size());
    std::vector<uint8_t*> sum(span), scratch(span);
    for (uint32_t i = 0; i < span; ++i) {
        sum[i] = sum_bytes.data() + static_cast<std::size_t>(i) * bytes;
        scratch[i] = scratch_bytes.data() + static_cast<std::size_t>(i) * bytes;
    }
    for (uint32_t c = 0; c < code.chunks(); ++c)
        rs16_encode_chunk(code, c, pieces + static_cast<std::size_t>(c) * span, sum.data(), scratch.data(), bytes);
    rs16_encode_finish(code, sum.data(), bytes);
    for (uint32_t t = 0; t < m; ++t)
        gf_region_add(sum[t], pieces[k + t], bytes);

    // Syndrome j as a region: sum over t of (G(t) t^(j+1)) Delta_t.
    std::vector<uint8_t> syndromes(static_cast<std::size_t>(most) * bytes, 0);
    std::vector<uint16_t> power(m);
    for (uint32_t t = 0; t < m; ++t)
        power[t] = gf16_mul(plan.parity_g[t], static_cast<uint16_t>(t));
    uint32_t have = 0;
    auto extend = [&](uint32_t to) {
        for (; have < to; ++have) {
            uint8_t* out = syndromes.data() + static_cast<std::size_t>(have) * bytes;
            for (uint32_t t = 1; t < m; ++t) {
                gf16_region_mul_add(out, sum[t], bytes, power[t]);
                power[t] = gf16_mul(power[t], static_cast<uint16_t>(t));
            }
        }
    };

    std::vector<Column> state(columns, Column::unsettled);
    std::vector<std::vector<uint16_t>> sigma(columns);
    std::vector<std::vector<uint32_t>> roots;
    ColumnWork w;
    auto gather = [&](std::size_t col, uint32_t used) {
        w.syndromes.resize(used);
        for (uint32_t j = 0; j < used; ++j)
            w.syndromes[j] = get16(syndromes.data() + static_cast<std::size_t>(j) * bytes + 2 * col);
    };
    uint32_t errors_part = FIRST_ROUND;
    for (;;) {
        const uint32_t used = f + errors_part < most ? f + errors_part : most;
        extend(used);
        const bool last_round = used == most;
        bool more = false;
        std::vector<std::size_t> batch;
        for (std::size_t col = 0; col < columns; ++col) {
            if (state[col] != Column::unsettled)
                continue;
            gather(col, used);
            state[col] = locate_column(gamma, used, last_round, &w, &sigma[col]);
            more = more || state[col] == Column::unsettled;
            if (state[col] == Column::located)
                batch.push_back(col);
        }
        find_roots(plan, extra, batch, sigma, &roots);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const std::size_t col = batch[i];
            // Accepted only with as many roots among the candidates as the
            // locator's degree.
            std::vector<uint32_t>& found = roots[i];
            if (found.size() != sigma[col].size() - 1) {
                state[col] = Column::failed;
                continue;
            }
            found.insert(found.end(), erased.begin(), erased.end());
            gather(col, used);
            if (!column_values(plan, gamma, sigma[col], found, &w)) {
                state[col] = Column::failed;
                continue;
            }
            state[col] = Column::corrected;
            for (std::size_t r = 0; r < found.size(); ++r) {
                uint8_t* at = pieces[plan.piece[found[r]]] + 2 * col;
                at[0] ^= static_cast<uint8_t>(w.values[r]);
                at[1] ^= static_cast<uint8_t>(w.values[r] >> 8);
            }
        }
        if (!more)
            break;
        errors_part *= 2;
    }
    for (const Column s : state) {
        result->corrected += s == Column::corrected ? 1 : 0;
        result->clean += s == Column::clean ? 1 : 0;
        result->failed += s == Column::failed ? 1 : 0;
    }
}
