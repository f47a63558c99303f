// Roots of an error locator among the bit positions of a shortened codeword.
//
// Bit j of a codeword of N bits (j = 0 first) has the locator alpha^(N-1-j),
// and Lambda marks it when Lambda(alpha^(j-(N-1))) = 0. The answer is the set
// of marked j < N in increasing order. Lambda_0 is never 0 and Lambda has
// degree at most L, so at most L positions are marked, and the N points are
// distinct because N <= n: a Chien search over the N positions that stops at
// the L-th root finds exactly this set, and so does any method that finds
// every root of Lambda in GF(2^m) and keeps those that land below N.
//
// Two such methods, chosen by cost:
// - the Chien walk, N steps of L additions in the log domain, for short
//   codewords;
// - the Berlekamp trace algorithm, for long ones: the distinct roots of
//   Lambda in the field are those of h = gcd(Lambda, x^(2^m) - x), and h
//   splits by gcds with Tr(beta * x) for beta = alpha^0, alpha^1, ... Its
//   cost grows with m and L^2, not with N; a locator without L roots in the
//   field is rejected after the gcd, before any splitting.
#pragma once

#include <cstdint>

#include "bch/gf.h"

enum class BchRoots {
    all,        // every marked position
    exactly_l,  // only a full set of L matters: fewer may be reported as a bare count
};

// lambda[0..L] with lambda[0] != 0, 0 <= L <= 32, 1 <= N <= gf->n. Writes the
// marked positions to positions (room for L) in increasing order and returns
// their number. With BchRoots::exactly_l a result below L may come without
// the positions written; a result of L always has them.
int bch_locator_positions(const uint32_t* lambda, int L, uint64_t N, const GfTables* gf, BchRoots wanted,
                          uint64_t* positions);

// The two methods on their own, with the same contract (both honour
// exactly_l by stopping early); bch_locator_positions picks one.
int bch_locator_positions_chien(const uint32_t* lambda, int L, uint64_t N, const GfTables* gf,
                                uint64_t* positions);
int bch_locator_positions_trace(const uint32_t* lambda, int L, uint64_t N, const GfTables* gf, BchRoots wanted,
                                uint64_t* positions);
