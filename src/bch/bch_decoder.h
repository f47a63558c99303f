// Codeword-level decoder stages: syndromes from the parity remainder,
// Berlekamp-Massey for the error locator, and the positions the locator
// marks among those the shortened codeword really has (bch_roots.h).
//
// Every catalogue generator is the product of the distinct minimal
// polynomials of alpha^1 .. alpha^2t, so a received word has a zero remainder
// exactly when its syndromes S_1 .. S_2t are all zero: the syndromes decide
// everything the decoder does, and the search can follow single-bit changes
// through them without touching the codeword bytes.
//
// Bit positions j count through a codeword from its first data byte's most
// significant bit (j = 0) to its last parity bit (j = 8c + P - 1); bit j is
// the coefficient of x^(N-1-j). Padding bits of the last parity byte are not
// part of the codeword.
#pragma once

#include <cstdint>

#include "bch/bch_catalogue.h"
#include "bch/bch_code.h"
#include "bch/bch_roots.h"
#include "bch/gf.h"

// Horner's rule over the first bit_count bits (most significant bit of each
// byte first, highest degree first) at point in GF(2^m); 0 for bit_count <= 0.
uint32_t bch_eval_bits(const uint8_t* bytes, int32_t bit_count, uint32_t point, uint32_t prim, int m);

// S_1..S_2t (syndromes[i - 1] = S_i) of a received codeword from its P-bit
// remainder rem = R(x) * x^P mod g: S_i = rem(alpha^i) * alpha^(-iP), since
// g(alpha^i) = 0. Costs 2t evaluations of rem, however long the codeword.
void bch_syndromes(const uint8_t* rem, int parity_bits, int t, const GfTables* gf, uint32_t* syndromes);

// bch_syndromes for the remainder of a received codeword of the code, with
// the field tables of its m in *gf; false when those cannot be had.
bool bch_codeword_syndromes(const uint8_t* rem, const BchCode* code, uint32_t* syndromes, const GfTables** gf);

// Adds bit j of a codeword of N bits to its syndromes: S_i += X^i for
// i = 1..2t, with X = alpha^(N-1-j).
void bch_syndromes_flip(uint32_t* syndromes, int t, uint64_t N, uint64_t j, const GfTables* gf);

bool bch_syndromes_zero(const uint32_t* syndromes, int t);

// Berlekamp-Massey on S_1..S_2t, then the positions below N its locator
// marks (increasing; see bch_roots.h for wanted). Returns their number, or -1
// when the locator degree L is outside 1..max_degree (max_degree <= 32);
// *degree receives L in every case.
int bch_locate(const uint32_t* syndromes, int t, uint64_t N, const GfTables* gf, int max_degree, BchRoots wanted,
               uint64_t* positions, int* degree);

// Berlekamp-Massey over S_1..S_2t (syndromes[0] is S_1, t <= 32), every one
// of the 2t steps, by shift-and-add arithmetic (no tables). Returns L, the
// locator degree, and writes Lambda_0..Lambda_L to lambda (33 entries) when
// L <= 32. The decoder runs the same steps through the field tables.
int bch_berlekamp_massey(const uint32_t* syndromes, int t, uint32_t prim, int m, uint32_t* lambda);

// One codeword of size c + pb with c data bytes (c <= k). 0 on success, the
// c data bytes in out and the number of flipped bits in *corrected (may be
// null); -1 on failure, out untouched. Success only when the corrected bits
// have a zero remainder.
int bch_decode_codeword(const uint8_t* codeword, uint64_t size, uint64_t c, const BchPoly* poly,
                        uint8_t* out, int32_t* corrected);

// Suspected error positions of a codeword, increasing, at most 32, without
// correcting and without checking the result: the count found (1..32), 0 for
// a zero remainder, -1 when nothing could be located or the size is wrong.
int bch_find_error_positions(const uint8_t* codeword, uint64_t size, uint64_t c, const BchPoly* poly,
                             uint64_t* positions);
