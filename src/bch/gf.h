// Arithmetic in GF(2^m), 7 <= m <= 22, over the catalogue's primitive
// polynomials. Elements are bit vectors in the polynomial basis (bit i is the
// coefficient of alpha^i).
//
// The exp/log tables of each m are built on the first request for that m and
// kept, unchanged, for the life of the process, so a pointer once handed out
// stays valid and the tables may be read from any number of threads. Safe to
// call concurrently: the first callers of an m wait for a single build. An m
// costs 2 * 2^m words (32 MiB for m = 22, 16 MiB for m = 21); all sixteen
// fields together stay below 64 MiB, and only fields a damaged codeword
// needed are ever built.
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

// The tables for m, built on first use; null when m is outside 7..22 or
// memory runs out (a later call then tries again).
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

// Number of fields built so far (each m at most once); lets tests see the
// caching.
uint64_t gf_tables_build_count();
