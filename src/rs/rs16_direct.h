// Direct recovery of a few lost pieces of the long erasure code of
// rs16_erasures.h, without its transforms: for e lost data pieces and f lost
// parity pieces, (e + f) (k - e) multiply-adds of a piece and one e x e
// inversion, against the transform decoder's three transforms of all n
// elements, whatever the loss. Both give the same pieces.
//
// COEFFICIENTS. Every parity piece is a fixed linear combination of the
// data: p_t = sum over i of G(t, i) d_i. With W = {0 .. M-1} (the
// elements of coset 0, the parity's) and a = the first element of the
// coset of data element x = M + i, the Lagrange basis polynomial of x on
// its coset takes at t in W the value L_W(a) / ((t + x) D), L_W(y) the
// product of (y + w) over W and D the product of W's nonzero elements. The
// encoder adds the cosets' interpolants at W, so G(t, i) = L_W(a) / (D (t + x)):
// one division per coefficient, a Cauchy matrix scaled per coset.
//
// DECODING. Take e parity pieces that are present, t_1 .. t_e. Their
// stored values less the part of the present data (the ACCUMULATORS,
// a(t_j) = sum over present i of G(t_j, i) d_i) are s_j = sum over lost i
// of G(t_j, i) d_i: e equations in the e lost pieces, the same for every
// symbol position, whose matrix (a Cauchy matrix, each column scaled by a
// nonzero constant) is always invertible. A lost parity piece is its
// accumulator plus the restored data's part.
//
// The accumulation is a sum over the present data pieces, so it can be cut
// into ranges of pieces summed apart and XORed together in any order: the
// result is the same bytes.
//
// Erasure decoding trusts every piece not marked lost (see rs16_erasures.h).
// Pure functions: no I/O, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rs/rs16_erasures.h"

struct Rs16DirectPlan {
    Rs16Code code;
    std::vector<uint32_t> lost_data;    // data piece indices, ascending
    std::vector<uint32_t> lost_parity;  // parity indices t, ascending
    // The accumulators' parity indices: the e equations' present parity
    // pieces, then every lost parity piece.
    std::vector<uint32_t> sums;
    // e x e, row major: lost_data[j] = sum over x of inverse[j e + x] s_x.
    std::vector<uint16_t> inverse;
    // L_W(a) / D for each coset of the code (0 for coset 0).
    std::vector<uint16_t> coset_factor;
    uint32_t accumulators() const { return static_cast<uint32_t>(sums.size()); }
};

// G(t, i) of the header, for the plan's code.
uint16_t rs16_direct_coefficient(const Rs16DirectPlan& plan, uint32_t t, uint32_t data_index);

// lost[i] for the k + m pieces, data first. false, with nothing planned,
// when more than m are lost.
bool rs16_plan_direct(const Rs16Code& code, const bool* lost, Rs16DirectPlan* plan);

// Multiply-adds of a piece the direct path needs for this many lost data
// and parity pieces, and the transform decoder's for any loss: the direct
// path pays when its count is the smaller.
uint64_t rs16_direct_cost(const Rs16Code& code, uint32_t lost_data, uint32_t lost_parity);
uint64_t rs16_transform_cost(const Rs16Code& code);

// Adds into the plan's accumulators (accumulators() pieces of `bytes`,
// zeroed by the caller before the first range) the part of the present data
// pieces first .. end-1 (pieces: the k data pointers; lost ones unread).
void rs16_direct_accumulate(const Rs16DirectPlan& plan, uint32_t first, uint32_t end,
                            const uint8_t* const* pieces, uint8_t* const* accumulators, std::size_t bytes);

// With the accumulators summed over every data piece, rewrites the lost
// pieces of `pieces` (k + m pointers, data first). The accumulators are
// spoiled. The same plan serves any slice of the pieces at one offset.
void rs16_direct_finish(const Rs16DirectPlan& plan, uint8_t* const* pieces, uint8_t* const* accumulators,
                        std::size_t bytes);
