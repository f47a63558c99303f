#include "bch/bch_roots.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "bch/bch.h"
#include "bch/bch_locator.h"

namespace {

using bch_locator::D;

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
    const int d = bch_locator::degree_of(lambda, L);
    if (d <= 0) return 0;
    if (wanted == BchRoots::exactly_l && d < L) return d;
    const int needed = wanted == BchRoots::exactly_l ? L : 0;
    uint32_t roots[D];
    const int count = bch_locator::use_clmul(gf)
                          ? bch_locator::field_roots_clmul(lambda, d, gf, needed, roots)
                          : bch_locator::field_roots(lambda, d, bch_locator::table_field(gf), gf, needed, roots);
    if (count == -1) return 0;  // fewer than L roots in the whole field
    // Unreachable for a square-free polynomial that splits; the walk stays exact.
    if (count < 0) return bch_locator_positions_chien(lambda, L, N, gf, positions);
    return positions_of_roots(roots, count, N, gf, positions);
}

int bch_locator_positions(const uint32_t* lambda, int L, uint64_t N, const GfTables* gf, BchRoots wanted,
                          uint64_t* positions) {
    int terms = 0;
    for (int i = 1; i <= L; ++i) terms += lambda[i] != 0;
    // Measured here: the walk costs about 0.6 ns per position and term, the
    // trace search 6 to 13 ns per (m + 1) L^2; either gives the same
    // positions, so take the cheaper.
    const uint64_t walk = N * static_cast<uint64_t>(terms);
    const uint64_t trace = 14 * static_cast<uint64_t>(gf->m + 1) * static_cast<uint64_t>(L) * static_cast<uint64_t>(L);
    if (walk <= trace) return bch_locator_positions_chien(lambda, L, N, gf, positions);
    return bch_locator_positions_trace(lambda, L, N, gf, wanted, positions);
}
