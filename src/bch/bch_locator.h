// The locator stages, generic in the field arithmetic so that they can be
// compiled once with table products and once with carry-less products
// (bch_locator_clmul.cpp): Berlekamp-Massey, and the Berlekamp trace
// algorithm that finds the roots of its locator (see bch_roots.h for what is
// done with them). Every Field gives the same exact results; only the speed
// differs. Internal to the decoder.
//
// A Field provides mul_wide(a, b), a product that may be left unreduced (at
// most 2m - 1 bits) so that sums of products are reduced once; reduce(w),
// which maps such a sum to its field element; and inv(a) for a != 0.
// Reduction is linear, so XOR-ing unreduced products is exact.
//
// Polynomials are coefficient arrays, index = degree, with their degree kept
// beside them (-1 for the zero polynomial).
//
// The stages have internal linkage: bch_locator_clmul.cpp reads this header
// after its target pragma, so its copies are compiled for PCLMUL (with the
// products inlined) and no other file can pick them up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "bch/bch.h"
#include "bch/bch_catalogue.h"
#include "bch/gf.h"

namespace bch_locator {

// Both stages with carry-less products (bch_locator_clmul.cpp), for the wide
// fields whose tables are too large to read at random cheaply. Callable only
// when clmul_available(); use_clmul tells whether they are the better choice
// for the field.
bool clmul_available();
bool use_clmul(const GfTables* gf);
int berlekamp_massey_clmul(const uint32_t* syndromes, int t, const GfTables* gf, uint32_t* lambda);
int field_roots_clmul(const uint32_t* lambda, int d, const GfTables* gf, int needed, uint32_t* roots);

namespace {

constexpr int D = BCH_LOCATOR_MAX;

inline int degree_of(const uint32_t* c, int top) {
    while (top >= 0 && c[top] == 0) --top;
    return top;
}

// Products through the log tables, reduced at once. Fast while the tables
// stay in cache (m <= 16).
struct TableField {
    const uint32_t* exp;
    const uint32_t* log;
    uint32_t n;
    uint64_t mul_wide(uint32_t a, uint32_t b) const {
        if (a == 0 || b == 0) return 0;
        uint32_t s = log[a] + log[b];
        return exp[s >= n ? s - n : s];
    }
    uint32_t reduce(uint64_t w) const { return static_cast<uint32_t>(w); }
    uint32_t inv(uint32_t a) const { return exp[n - log[a]]; }  // a != 0; exp[n] = 1
};

// The general Berlekamp-Massey over S_1..S_2t (syndromes[0] = S_1, t <= 32):
// every one of the 2t steps runs, without the shortcut for binary codes.
// Returns L and writes Lambda_0..Lambda_L when L <= 32; coefficients above
// degree 32 are dropped (every caller rejects such an L).
template <class F>
int berlekamp_massey(const uint32_t* syndromes, int t, const F& f, uint32_t* lambda) {
    constexpr int DD = D + 1;
    uint32_t C[DD] = {1};
    uint32_t B[DD] = {1};
    int L = 0;
    uint32_t b_inverse = 1;  // 1 / b, b the discrepancy of the last length change
    int s = 1;
    if (t <= 0) {
        lambda[0] = 1;
        return 0;
    }
    for (int r = 0; r < 2 * t; ++r) {
        uint64_t acc = syndromes[r];
        const int top = L < DD - 1 ? L : DD - 1;
        for (int i = 1; i <= top; ++i) acc ^= f.mul_wide(C[i], syndromes[r - i]);
        const uint32_t d = f.reduce(acc);
        if (d == 0) {
            ++s;
            continue;
        }
        uint32_t T[DD];
        std::memcpy(T, C, sizeof(C));
        const uint32_t q = f.reduce(f.mul_wide(d, b_inverse));
        // C_j += q * B_(j-s) for j = s..32; terms past B's degree add 0.
        const int top_b = s < DD ? degree_of(B, DD - 1 - s) : -1;
        for (int j = 0; j <= top_b; ++j) C[s + j] ^= f.reduce(f.mul_wide(q, B[j]));
        if (2 * L <= r) {
            L = r + 1 - L;
            std::memcpy(B, T, sizeof(T));
            b_inverse = f.inv(d);
            s = 1;
        } else {
            ++s;
        }
    }
    if (L <= D) {
        for (int i = 0; i <= L; ++i) lambda[i] = C[i];
    }
    return L;
}

template <class F>
void make_monic(uint32_t* p, int d, const F& f) {
    const uint32_t scale = f.inv(p[d]);
    for (int i = 0; i < d; ++i) p[i] = f.reduce(f.mul_wide(p[i], scale));
    p[d] = 1;
}

// acc (unreduced, degree da) mod b (monic, degree db >= 1) into out[0..db-1];
// the quotient's coefficients go to quotient[0..da-db] when it is not null.
// Returns the degree of the remainder.
template <class F>
int reduce_mod(uint64_t* acc, int da, const uint32_t* b, int db, const F& f, uint32_t* out, uint32_t* quotient) {
    for (int i = da; i >= db; --i) {
        const uint32_t q = f.reduce(acc[i]);
        if (quotient != nullptr) quotient[i - db] = q;
        if (q == 0) continue;
        uint64_t* low = acc + (i - db);
        for (int j = 0; j < db; ++j) low[j] ^= f.mul_wide(q, b[j]);
    }
    const int top = std::min(da, db - 1);
    for (int j = 0; j <= top; ++j) out[j] = f.reduce(acc[j]);
    return degree_of(out, top);
}

template <class F>
int poly_mod(uint32_t* a, int da, const uint32_t* b, int db, const F& f) {
    if (da < db) return degree_of(a, da);
    uint64_t acc[D + 1];
    for (int i = 0; i <= da; ++i) acc[i] = a[i];
    return reduce_mod(acc, da, b, db, f, a, nullptr);
}

// Monic gcd of a (monic, degree 0 <= da <= D) and b (degree db < D, -1 for
// zero) into out; returns its degree.
template <class F>
int poly_gcd(const uint32_t* a, int da, const uint32_t* b, int db, const F& f, uint32_t* out) {
    uint32_t u[D + 1];
    uint32_t v[D + 1];
    std::memcpy(u, a, sizeof(uint32_t) * static_cast<size_t>(da + 1));
    if (db >= 0) std::memcpy(v, b, sizeof(uint32_t) * static_cast<size_t>(db + 1));
    int du = da;
    int dv = db;
    while (dv >= 0) {
        make_monic(v, dv, f);
        if (dv == 0) {
            out[0] = 1;
            return 0;
        }
        du = poly_mod(u, du, v, dv, f);
        std::swap(u, v);
        std::swap(du, dv);
    }
    std::memcpy(out, u, sizeof(uint32_t) * static_cast<size_t>(du + 1));
    return du;
}

// q = a / b for monic b dividing a; returns deg q.
template <class F>
int poly_div_exact(const uint32_t* a, int da, const uint32_t* b, int db, const F& f, uint32_t* q) {
    uint64_t acc[D + 1];
    uint32_t rest[D + 1];
    for (int i = 0; i <= da; ++i) acc[i] = a[i];
    reduce_mod(acc, da, b, db, f, rest, q);
    return da - db;
}

// One root search: f monic of degree 2 <= d <= D over GF(2^m), with the
// residues R_k = x^(2^k) mod f for k = 0..m.
template <class F>
struct TraceSearch {
    const F& field;
    const uint32_t* f;
    int d;
    int m;
    const uint32_t* exp;  // alpha^e for the traces' beta^(2^k)
    uint32_t n;
    uint32_t residue[BCH_MAX_M + 1][D];
    uint32_t trace[BCH_MAX_M][D];  // Tr(alpha^i x) mod f, filled on demand
    bool have_trace[BCH_MAX_M] = {};
    uint32_t roots[D];
    int count = 0;

    TraceSearch(const F& fd, const uint32_t* monic, int degree, int field_m, const uint32_t* exp_table,
                uint32_t order)
        : field(fd), f(monic), d(degree), m(field_m), exp(exp_table), n(order) {}

    void build_residues() {
        std::memset(residue[0], 0, sizeof residue[0]);
        residue[0][1] = 1;  // x, as d >= 2
        uint64_t square[2 * D - 1];
        for (int k = 1; k <= m; ++k) {
            const uint32_t* prev = residue[k - 1];
            for (int i = 0; i < d; ++i) {
                square[2 * i] = field.mul_wide(prev[i], prev[i]);
                if (i + 1 < d) square[2 * i + 1] = 0;
            }
            reduce_mod(square, 2 * d - 2, f, d, field, residue[k], nullptr);  // writes all d
        }
    }

    // Tr(beta x) = sum over k < m of beta^(2^k) x^(2^k), with beta = alpha^i.
    const uint32_t* trace_poly(int i) {
        if (!have_trace[i]) {
            uint64_t acc[D] = {};
            uint64_t e = static_cast<uint64_t>(i) % n;
            for (int k = 0; k < m; ++k) {
                const uint32_t beta = exp[e];
                for (int j = 0; j < d; ++j) acc[j] ^= field.mul_wide(beta, residue[k][j]);
                e = (2 * e) % n;
            }
            for (int j = 0; j < d; ++j) trace[i][j] = field.reduce(acc[j]);
            have_trace[i] = true;
        }
        return trace[i];
    }

    // Roots of h, monic of degree dh >= 1 with dh distinct roots in the
    // field, trying the traces from index i on. The roots of h where
    // Tr(beta x) is 0 are those of gcd(h, Tr(beta x) mod f), as h divides f.
    // A trace that does not split h does not split any factor of it either,
    // so the factors go on from i + 1; two distinct roots are split by some
    // index below m, as the trace form is non-degenerate.
    bool split(const uint32_t* h, int dh, int i) {
        if (dh == 1) {
            roots[count++] = h[0];
            return true;
        }
        for (; i < m; ++i) {
            const uint32_t* t = trace_poly(i);
            uint32_t g[D + 1];
            const int dg = poly_gcd(h, dh, t, degree_of(t, d - 1), field, g);
            if (dg <= 0 || dg >= dh) continue;
            uint32_t q[D + 1];
            const int dq = poly_div_exact(h, dh, g, dg, field, q);
            return split(g, dg, i + 1) && split(q, dq, i + 1);
        }
        return false;
    }
};

// The distinct roots of lambda[0..d] (degree exactly d >= 1, lambda[0] != 0)
// in the field of gf into roots; returns their number, or -1 when it is below
// `needed` (the roots are then not all written), or -2 if the split failed,
// which a square-free polynomial that splits never does.
template <class F>
int field_roots(const uint32_t* lambda, int d, const F& field, const GfTables* gf, int needed, uint32_t* roots) {
    uint32_t f[D + 1];
    std::memcpy(f, lambda, sizeof(uint32_t) * static_cast<size_t>(d + 1));
    make_monic(f, d, field);
    if (d == 1) {
        roots[0] = f[0];
        return 1;
    }
    const int m = gf->m;
    TraceSearch<F> search(field, f, d, m, gf->exp, gf->n);
    search.build_residues();
    // x^(2^m) - x is the product of x - r over every r of GF(2^m), each once.
    // So h = gcd(f, x^(2^m) - x) is the product over the distinct roots of f
    // in the field, and f has d of them exactly when it divides x^(2^m) - x,
    // that is when x^(2^m) mod f is x itself.
    const uint32_t* xq = search.residue[m];
    uint32_t h[D + 1];
    int dh = d;
    if (needed == d) {
        if (xq[1] != 1 || xq[0] != 0 || degree_of(xq + 2, d - 3) >= 0) return -1;
        std::memcpy(h, f, sizeof(uint32_t) * static_cast<size_t>(d + 1));
    } else {
        uint32_t w[D];
        std::memcpy(w, xq, sizeof(uint32_t) * static_cast<size_t>(d));
        w[1] ^= 1;
        dh = poly_gcd(f, d, w, degree_of(w, d - 1), field, h);
        if (dh < needed) return -1;
        if (dh == 0) return 0;
    }
    if (!search.split(h, dh, 0)) return -2;
    std::copy(search.roots, search.roots + search.count, roots);
    return search.count;
}

inline TableField table_field(const GfTables* gf) { return TableField{gf->exp, gf->log, gf->n}; }

}  // namespace
}  // namespace bch_locator
