#include "bch/bch_roots.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "bch/bch.h"

namespace {

constexpr int D = BCH_LOCATOR_MAX;

// ---- Chien walk ----

// Register q holds log(Lambda_i * alpha^(i*(j-(N-1)))) for the q-th non-zero
// coefficient Lambda_i (i >= 1) and advances by i per position, so a position
// costs one addition mod n and one table read per register. TERMS is fixed at
// compile time so that the registers stay in machine registers.
template <int TERMS>
int chien_walk(const uint32_t* start, const uint32_t* step, uint32_t constant, int L, uint64_t N,
               const GfTables* gf, uint64_t* positions) {
    const uint32_t n = gf->n;
    const uint32_t* exp = gf->exp;
    uint32_t lr[TERMS > 0 ? TERMS : 1];
    uint32_t inc[TERMS > 0 ? TERMS : 1];
#pragma GCC unroll 32
    for (int q = 0; q < TERMS; ++q) {
        lr[q] = start[q];
        inc[q] = step[q];
    }
    int roots = 0;
    for (uint64_t j = 0; j < N; ++j) {
        uint32_t sum = constant;
#pragma GCC unroll 32
        for (int q = 0; q < TERMS; ++q) {
            sum ^= exp[lr[q]];
            uint32_t next = lr[q] + inc[q];
            lr[q] = next >= n ? next - n : next;
        }
        if (sum == 0) {
            positions[roots] = j;
            if (++roots == L) break;
        }
    }
    return roots;
}

using Walk = int (*)(const uint32_t*, const uint32_t*, uint32_t, int, uint64_t, const GfTables*, uint64_t*);

template <int... I>
constexpr auto make_walks(std::integer_sequence<int, I...>) {
    return std::array<Walk, sizeof...(I)>{&chien_walk<I>...};
}

constexpr auto WALKS = make_walks(std::make_integer_sequence<int, D + 1>{});

// ---- arithmetic for the trace algorithm ----

// Products through the log tables. Polynomials are coefficient arrays, index
// = degree, with their degree kept beside them (-1 for the zero polynomial).
struct Field {
    const uint32_t* exp;
    const uint32_t* log;
    uint32_t n;
    int m;
    uint32_t mul(uint32_t a, uint32_t b) const {
        if (a == 0 || b == 0) return 0;
        uint32_t s = log[a] + log[b];
        return exp[s >= n ? s - n : s];
    }
    uint32_t inv(uint32_t a) const { return exp[n - log[a]]; }  // a != 0; exp[n] = 1
};

int degree_of(const uint32_t* c, int top) {
    while (top >= 0 && c[top] == 0) --top;
    return top;
}

void make_monic(uint32_t* p, int d, const Field& F) {
    const uint32_t scale = F.inv(p[d]);
    for (int i = 0; i < d; ++i) p[i] = F.mul(p[i], scale);
    p[d] = 1;
}

// a <- a mod b for monic b of degree db >= 1; returns the degree left.
int poly_mod(uint32_t* a, int da, const uint32_t* b, int db, const Field& F) {
    for (int i = da; i >= db; --i) {
        const uint32_t q = a[i];
        if (q == 0) continue;
        a[i] = 0;
        uint32_t* low = a + (i - db);
        for (int j = 0; j < db; ++j) low[j] ^= F.mul(q, b[j]);
    }
    return degree_of(a, std::min(da, db - 1));
}

// Monic gcd of a (monic, degree da >= 0, at most D) and b (degree db < D,
// -1 for zero) into out; returns its degree.
int poly_gcd(const uint32_t* a, int da, const uint32_t* b, int db, const Field& F, uint32_t* out) {
    uint32_t u[D + 1];
    uint32_t v[D + 1];
    std::memcpy(u, a, sizeof(uint32_t) * static_cast<size_t>(da + 1));
    if (db >= 0) std::memcpy(v, b, sizeof(uint32_t) * static_cast<size_t>(db + 1));
    int du = da;
    int dv = db;
    while (dv >= 0) {
        make_monic(v, dv, F);
        if (dv == 0) {
            out[0] = 1;
            return 0;
        }
        du = poly_mod(u, du, v, dv, F);
        std::swap(u, v);
        std::swap(du, dv);
    }
    std::memcpy(out, u, sizeof(uint32_t) * static_cast<size_t>(du + 1));
    return du;
}

// q = a / b for monic b dividing a (degree da <= D); returns deg q.
int poly_div_exact(const uint32_t* a, int da, const uint32_t* b, int db, const Field& F, uint32_t* q) {
    uint32_t r[D + 1];
    std::memcpy(r, a, sizeof(uint32_t) * static_cast<size_t>(da + 1));
    for (int i = da; i >= db; --i) {
        const uint32_t c = r[i];
        q[i - db] = c;
        if (c == 0) continue;
        uint32_t* low = r + (i - db);
        for (int j = 0; j < db; ++j) low[j] ^= F.mul(c, b[j]);
    }
    return da - db;
}

// The state of one root search: f monic of degree d >= 2 and the residues
// R_k = x^(2^k) mod f for k = 0..m, d coefficients each.
struct TraceSearch {
    const Field& F;
    const uint32_t* f;
    int d;
    uint32_t residue[BCH_MAX_M + 1][D];
    uint32_t trace[BCH_MAX_M][D];  // Tr(alpha^i x) mod f, filled on demand
    bool have_trace[BCH_MAX_M] = {};
    uint32_t roots[D];
    int count = 0;

    TraceSearch(const Field& field, const uint32_t* monic, int degree) : F(field), f(monic), d(degree) {}

    void build_residues() {
        std::memset(residue[0], 0, sizeof residue[0]);
        residue[0][1] = 1;  // x, as d >= 2
        uint32_t square[2 * D - 1];
        for (int k = 1; k <= F.m; ++k) {
            const uint32_t* prev = residue[k - 1];
            std::memset(square, 0, sizeof(uint32_t) * static_cast<size_t>(2 * d - 1));
            for (int i = 0; i < d; ++i) square[2 * i] = F.mul(prev[i], prev[i]);
            poly_mod(square, 2 * d - 2, f, d, F);
            std::memcpy(residue[k], square, sizeof(uint32_t) * static_cast<size_t>(d));
        }
    }

    // Tr(beta x) = sum over k < m of beta^(2^k) x^(2^k), with beta = alpha^i.
    const uint32_t* trace_poly(int i) {
        if (!have_trace[i]) {
            uint32_t* out = trace[i];
            std::memset(out, 0, sizeof(uint32_t) * static_cast<size_t>(d));
            uint64_t e = static_cast<uint64_t>(i) % F.n;
            for (int k = 0; k < F.m; ++k) {
                const uint32_t beta = F.exp[e];
                for (int j = 0; j < d; ++j) out[j] ^= F.mul(beta, residue[k][j]);
                e = (2 * e) % F.n;
            }
            have_trace[i] = true;
        }
        return trace[i];
    }

    // Roots of h, monic of degree dh >= 1 with dh distinct roots in the
    // field, trying the traces from index i on. The roots of h where
    // Tr(beta x) is 0 are those of gcd(h, Tr(beta x) mod f), as h divides f.
    // A trace that does not split h does not split any factor of it either,
    // so the factors go on from i + 1; for two distinct roots some index
    // below m splits them, as the trace form is non-degenerate.
    bool split(const uint32_t* h, int dh, int i) {
        if (dh == 1) {
            roots[count++] = h[0];
            return true;
        }
        for (; i < F.m; ++i) {
            const uint32_t* t = trace_poly(i);
            uint32_t g[D + 1];
            const int dg = poly_gcd(h, dh, t, degree_of(t, d - 1), F, g);
            if (dg <= 0 || dg >= dh) continue;
            uint32_t q[D + 1];
            const int dq = poly_div_exact(h, dh, g, dg, F, q);
            return split(g, dg, i + 1) && split(q, dq, i + 1);
        }
        return false;
    }
};

int positions_of_roots(const uint32_t* roots, int count, uint64_t N, const GfTables* gf, uint64_t* positions) {
    int found = 0;
    for (int r = 0; r < count; ++r) {
        // root = alpha^(j - (N-1)), so j = log(root) + N - 1 mod n
        uint64_t j = gf->log[roots[r]] + (N - 1);
        if (j >= gf->n) j -= gf->n;
        if (j < N) positions[found++] = j;
    }
    std::sort(positions, positions + found);
    return found;
}

}  // namespace

int bch_locator_positions_chien(const uint32_t* lambda, int L, uint64_t N, const GfTables* gf,
                                uint64_t* positions) {
    const uint32_t n = gf->n;
    const uint64_t log_base = (n - ((N - 1) % n)) % n;  // base = alpha^(-(N-1))
    uint32_t start[D];
    uint32_t step[D];
    int terms = 0;
    for (int i = 1; i <= L; ++i) {
        if (lambda[i] == 0) continue;
        start[terms] = static_cast<uint32_t>((gf->log[lambda[i]] + static_cast<uint64_t>(i) * log_base) % n);
        step[terms] = static_cast<uint32_t>(i % n);
        ++terms;
    }
    if (terms == 0) return 0;
    return WALKS[terms](start, step, lambda[0], L, N, gf, positions);
}

int bch_locator_positions_trace(const uint32_t* lambda, int L, uint64_t N, const GfTables* gf, BchRoots wanted,
                                uint64_t* positions) {
    const int d = degree_of(lambda, L);
    if (d <= 0) return 0;
    if (wanted == BchRoots::exactly_l && d < L) return d;
    const Field F{gf->exp, gf->log, gf->n, gf->m};
    uint32_t f[D + 1];
    std::memcpy(f, lambda, sizeof(uint32_t) * static_cast<size_t>(d + 1));
    make_monic(f, d, F);
    if (d == 1) return positions_of_roots(f, 1, N, gf, positions);

    TraceSearch search(F, f, d);
    search.build_residues();
    // h = gcd(f, x^(2^m) + x): the product of x - r over the distinct roots
    // r of f in GF(2^m).
    uint32_t w[D];
    std::memcpy(w, search.residue[F.m], sizeof w);
    w[1] ^= 1;
    uint32_t h[D + 1];
    const int dh = poly_gcd(f, d, w, degree_of(w, d - 1), F, h);
    if (dh == 0) return 0;
    if (wanted == BchRoots::exactly_l && dh < L) return dh;
    if (!search.split(h, dh, 0)) {
        // Unreachable for a square-free h that splits; the walk stays exact.
        return bch_locator_positions_chien(lambda, L, N, gf, positions);
    }
    return positions_of_roots(search.roots, search.count, N, gf, positions);
}

int bch_locator_positions(const uint32_t* lambda, int L, uint64_t N, const GfTables* gf, BchRoots wanted,
                          uint64_t* positions) {
    int terms = 0;
    for (int i = 1; i <= L; ++i) terms += lambda[i] != 0;
    // Rough costs in table reads: the walk N * terms, the trace search about
    // (m + 1) * d^2 products of three reads each, splitting included.
    const uint64_t walk = N * static_cast<uint64_t>(terms);
    const uint64_t trace = 6 * static_cast<uint64_t>(gf->m + 1) * static_cast<uint64_t>(L) * static_cast<uint64_t>(L);
    if (walk <= trace) return bch_locator_positions_chien(lambda, L, N, gf, positions);
    return bch_locator_positions_trace(lambda, L, N, gf, wanted, positions);
}
