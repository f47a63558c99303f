// Errors-and-erasures decoding of the long code of rs16_erasures.h, for a
// codeword in which more pieces may be wrong than its parity restores as
// erasures, but each symbol position (a "column": bytes 2j, 2j+1 of every
// piece) holds few wrong symbols, as bit errors and scattered bad bytes
// leave it.
//
// CHECKS. The code is the values of polynomials of degree < n - M on the
// whole subspace of elements 0 .. n-1, whose derivative of prod (x - u) is
// the same constant at every u; so its dual is plain evaluation:
// sum over u < n of c_u u^j = 0 for j < M. The unstored parity elements
// V = m .. M-1 are eliminated with G(x) = prod over v in V of (x - v):
// sum over u not in V of c_u G(u) u^j = 0 for j < m.
//
// SYNDROMES. The received data is encoded again (rs16_encode_chunk), giving
// a codeword that agrees with the received data; its sum with the codeword
// sent is a codeword x with x = e (the error) on the data pieces and
// Delta_t = stored p_t + re-encoded p_t on parity t < m. So
//   S_j = sum over t < m of Delta_t G(t) t^(j+1)
//       = sum over wrong elements X of e_X G(X) X^(j+1),   j < m - 1,
// the syndromes of an errors-only key equation with locators X. Element 0
// (parity 0) drops out of every S_j: it is never corrected, never needed.
//
// DECODING, per column. Berlekamp-Massey on the Forney syndromes (erasures
// folded in with their locator Gamma), over a growing prefix of the
// syndromes: a column is settled when the locator's degree L has
// 2 L + 4 <= the syndromes used and the last 4 discrepancies were zero;
// it is corrected only when its locator has L distinct roots among the
// candidate elements (Chien search over the candidates only, many columns
// at once as region products); values by
// Forney's formula, e = Omega(1/X) / (Psi'(1/X) G(X)).
//
// A corrected column may still be a miscorrection beyond capacity: callers
// check every corrected piece against a checksum of their own.
//
// Pure functions: no I/O, no state; the work memory is allocated here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rs/gf65536.h"
#include "rs/rs16_erasures.h"

// What a piece may be, per piece (k data then m parity, as rs16_recover).
enum class Rs16Piece : uint8_t {
    trusted,    // right as stored
    candidate,  // may be wrong in some columns
    erased,     // wrong or unknown everywhere (its value is restored too)
};

struct Rs16ErrorsPlan {
    Rs16Code code;
    std::vector<uint32_t> piece;      // candidates, then erasures: piece index
    std::vector<uint16_t> element;    // their field element X
    std::vector<uint16_t> inverse_g;  // 1 / G(X)
    uint32_t candidates = 0;          // the first `candidates` of the above
    std::vector<Gf16Multiplier> multiplier;  // by X, per candidate
    std::vector<uint16_t> parity_g;   // G(t) for parity t < m
};

// The most erased pieces a column can have and still leave room for an
// error: m - 1 syndromes, less a margin.
uint32_t rs16_most_erasures(const Rs16Code& code);

// false when the pattern leaves no room for any error: more erasures than
// rs16_most_erasures. Parity piece 0 is never
// corrected (its kind is ignored).
bool rs16_plan_errors(const Rs16Code& code, const Rs16Piece* kinds, Rs16ErrorsPlan* plan);

struct Rs16ErrorsResult {
    uint64_t corrected = 0;  // columns with errors, corrected
    uint64_t clean = 0;      // columns found without any error
    uint64_t failed = 0;     // columns left as they were
};

// Corrects, in place, the candidate and erased pieces of `pieces` (k + m
// pointers, data first) in every column it can settle; other columns are
// left untouched. bytes is even; any slice of the pieces may be passed
// (pointers at the same offset), columns being independent. also_erased
// names candidates (indices into plan.piece) known to be wrong throughout
// this slice, as a run of zeros shows them: erasures cost one syndrome,
// errors two. Ignored when they would leave no room for errors.
void rs16_correct_errors(const Rs16ErrorsPlan& plan, uint8_t* const* pieces, std::size_t bytes,
                         const std::vector<uint32_t>& also_erased, Rs16ErrorsResult* result);
