// Arithmetic in GF(2^m), 7 <= m <= 22, over the catalogue's primitive
// polynomials. Elements are bit vectors in the polynomial basis (bit i is the
// coefficient of alpha^i).
//
// One process-wide slot caches the exp/log tables of the last m asked for
// (2 * 2^m words: 32 MiB for m = 22). Asking for another m frees and
// rebuilds them, which invalidates every pointer handed out before. The slot
// is unguarded: the codec is single-threaded.
#pragma once

#include <cstdint>

struct GfTables {
    int32_t m = 0;
    uint32_t n = 0;      // 2^m - 1, the order of alpha
    uint32_t prim = 0;   // primitive polynomial with its x^m bit
    uint32_t wide = 0;   // 1 when m > 16: gf_mul multiplies by shift-and-add
    uint32_t* exp = nullptr;  // exp[i] = alpha^i for i < n, exp[n] = 1
    uint32_t* log = nullptr;  // log[alpha^i] = i, log[0] = 0
};

// The cached tables for m, built when the slot holds another m; null when m
// is outside 7..22 or memory runs out (the slot is then left empty).
const GfTables* gf_tables_get(int m);

// a * b: through the tables for m <= 16, by shift-and-add for wider fields.
uint32_t gf_mul(uint32_t a, uint32_t b, const GfTables* gf);

// a * b by shift-and-add alone (no tables).
uint32_t gf_mul_plain(uint32_t a, uint32_t b, uint32_t prim, int m);

// a * alpha.
inline uint32_t gf_mul_alpha(uint32_t a, uint32_t prim, int m) {
    uint32_t top = (a >> (m - 1)) & 1u;
    a = (a << 1) & ((1u << m) - 1);
    return top ? a ^ (prim & ((1u << m) - 1)) : a;
}

// Number of times the slot has been (re)built; lets tests see the caching.
uint64_t gf_tables_build_count();
