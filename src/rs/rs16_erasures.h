// A systematic Reed-Solomon erasure code over GF(2^16) (gf65536.h) spanning
// up to 65536 pieces, encoded and decoded with the additive Fourier
// transform of additive_fft.h in O(n log n) multiply-adds of a piece: the
// code for losses scattered over many pieces, which short codewords cannot
// absorb.
//
// CODE. k data pieces d_0 .. d_(k-1) and m parity pieces p_0 .. p_(m-1) of
// equal length (even; one codeword per 2-byte symbol position). Let
// M = 2^s be the least power of two >= m, and n = 2^r the least power of
// two >= M + M ceil(k / M). A codeword is the values, at the field
// elements 0 .. n-1, of one polynomial of degree < n - M:
//   element t < m          parity p_t
//   elements m .. M-1      parity never stored (always erased)
//   element M + i, i < k   data d_i
//   elements M + k .. n-1  zero, never stored (always known)
// Any k of the k + m stored pieces determine all the others (the code is
// a shortened and punctured MDS code), so any m lost pieces are restored,
// wherever they are. Needs n <= 65536.
//
// ENCODING. On the coset cM .. cM + M-1 the values have one interpolant of
// degree < M, and for every polynomial of degree < n - M the interpolants
// of all n / M cosets add up to zero. So the parity is the transform, on
// coset 0, of the sum of the data cosets' interpolants: each chunk of M data
// pieces costs one inverse transform of size M, (M / 2) log M multiply-adds
// of a piece, whatever k is, and chunks can be added in any order (by
// separate workers into separate sums, XORed at the end).
//
// DECODING. With E the erased elements and L(x) = prod over e in E of
// (x - e), the values r_u L(u) (zero on E) are those of Q = P L, of degree
// < n when |E| <= M; its coefficients come from one inverse transform, and
// at an erased e, Q'(e) = P(e) L'(e). L(u) and L'(e) are found as logarithms
// by a dyadic convolution (Walsh-Hadamard transform modulo 65535) once per
// erasure pattern, whatever the pieces' length.
//
// Erasure decoding trusts every piece not marked lost: a wrong one silently
// spoils the restored pieces. Callers check the results with checksums of
// their own.
//
// Pure functions: no I/O, no state; the caller provides the pieces the
// transforms work in (only small tables, a plan's and a transform's
// multipliers, are allocated here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rs/additive_fft.h"

struct Rs16Code {
    uint32_t data = 0;    // k
    uint32_t parity = 0;  // m
    int log_span = 0;     // s: M = 2^s
    int log_length = 0;   // r: n = 2^r
    uint32_t span() const { return 1u << log_span; }
    uint32_t length() const { return 1u << log_length; }
    uint32_t chunks() const { return (data + span() - 1) / span(); }
};

// The code for k data and m parity pieces; false when k or m is 0 or the
// code would need more than 65536 elements.
bool rs16_code(uint32_t data, uint32_t parity, Rs16Code* code);

// Adds the interpolant of data chunk c (pieces cM .. cM + M-1, the last
// chunk possibly shorter: `data` points to its min(M, k - cM) pieces) into
// the M pieces of sum. scratch is M pieces of its own.
void rs16_encode_chunk(const Rs16Code& code, uint32_t chunk, const uint8_t* const* data,
                       uint8_t* const* sum, uint8_t* const* scratch, std::size_t bytes);
// The same with the transform's multipliers built once for every slice of
// the chunk: chunk_plan from rs16_chunk_plan(code, chunk).
void rs16_chunk_plan(const Rs16Code& code, uint32_t chunk, AdditiveFftPlan* chunk_plan);
void rs16_encode_chunk_planned(const Rs16Code& code, uint32_t chunk, const AdditiveFftPlan& chunk_plan,
                               const uint8_t* const* data, uint8_t* const* sum, uint8_t* const* scratch,
                               std::size_t bytes);
// Turns the sum of every chunk into the parity: afterwards sum[t] is p_t for
// t < m (the other M - m pieces are the parity never stored).
void rs16_encode_finish(const Rs16Code& code, uint8_t* const* sum, std::size_t bytes);
// The same with the transform's multipliers built once for every slice of
// the sums: finish_plan from rs16_finish_plan(code).
void rs16_finish_plan(const Rs16Code& code, AdditiveFftPlan* finish_plan);
void rs16_encode_finish_planned(const AdditiveFftPlan& finish_plan, uint8_t* const* sum, std::size_t bytes);

// What a pattern of lost pieces needs, found once for all symbol positions.
struct Rs16Recovery {
    Rs16Code code;
    // Per element u < n: 0 stored and present, 1 erased, 2 known zero.
    std::vector<uint8_t> kind;
    // Per element: L(u) where present, 1 / L'(u) where erased.
    std::vector<uint16_t> factor;
    uint32_t lost = 0;
};

// lost[i] for the k + m pieces, data first. false, with nothing planned,
// when more than m are lost.
bool rs16_plan_recovery(const Rs16Code& code, const bool* lost, Rs16Recovery* plan);

// Rewrites the lost pieces of `pieces` (k + m pointers, data first) from
// the others. work holds n pieces of `bytes` (rs16_work_pieces). The same
// plan serves any slice of the pieces: pointers into them at the same
// offset, with bytes the slice's length (even).
void rs16_recover(const Rs16Recovery& plan, uint8_t* const* pieces, uint8_t* const* work,
                  std::size_t bytes);
// The same with the transforms' multipliers built once for every pattern
// and slice of the code: transform from rs16_recovery_transform(code).
void rs16_recovery_transform(const Rs16Code& code, AdditiveFftPlan* transform);
void rs16_recover_planned(const Rs16Recovery& plan, const AdditiveFftPlan& transform, uint8_t* const* pieces,
                          uint8_t* const* work, std::size_t bytes);

inline uint32_t rs16_work_pieces(const Rs16Code& code)
{
    return code.length();
}
