// Reed-Solomon codewords of any length over GF(256) (the field of rs.h:
// polynomial 0x11D, alpha = 2) with errors-and-erasures decoding.
//
// A codeword of length n (parity < n <= 255) with `parity` check symbols
// (1..254, odd counts allowed) is word[0..n-1], standing for
// c(x) = word[0] x^(n-1) + word[1] x^(n-2) + ... + word[n-1]. It is valid
// when c(alpha^i) = 0 for i = 0..parity-1, that is when it is a multiple of
// g(x) = (x + alpha^0)(x + alpha^1)...(x + alpha^(parity-1)). The systematic
// form keeps the message in word[0..n-parity-1] and the parity in
// word[n-parity..n-1], coefficient of x^(parity-1) first. (This is the
// conventionally shortened code: a short codeword is a full one with leading
// zeros, unlike the archive's block code of rs.h, which fills after the data.)
//
// Decoding corrects any e unknown errors together with f erasures (positions
// known to be unreliable, values unknown) as long as 2e + f <= parity. Beyond
// that it reports failure, or in rare cases lands on another valid codeword;
// callers verify results with a checksum of their own. A result is returned
// only when the corrected word has zero syndromes, its error locator has as
// many distinct roots inside the word as its degree, and 2e + f <= parity.
//
// Pure functions: no I/O, no allocation but the solver's working matrix;
// the only state is the tables of rs.h.
#pragma once

#include <cstdint>

constexpr int RS_MAX_LENGTH = 255;

// Whether (n, parity) names a code these functions accept.
bool rs_code_valid(int n, int parity);

// The systematic encoder as a matrix: matrix[t * (n - parity) + l] is the
// coefficient of message symbol l in parity symbol t, so that
// word[n - parity + t] = sum over l of matrix[...] * word[l]. The matrix has
// parity * (n - parity) bytes. 0, or -1 for an invalid code.
int rs_systematic_matrix(int n, int parity, uint8_t* matrix);

// Computes word[n - parity .. n-1] from word[0 .. n-parity-1]. 0 or -1.
int rs_encode_systematic(uint8_t* word, int n, int parity);

// Many codewords with the same erasures at once. For the remainder of a
// word, r[t] = word[n - parity + t] ^ sum over l of matrix(t, l) * word[l]
// (zero for a valid word), builds a parity x parity matrix `solve`
// (solve[u * parity + t]) such that, when every error of the word lies at
// the erased positions:
//   - the error at erasures[i] (i < erasure_count) is the sum over t of
//     solve[i * parity + t] * r[t], so word[erasures[i]] ^= that value makes
//     the word valid;
//   - the sums of the rows u >= erasure_count are zero: exactly when they
//     are, the word has a valid neighbour differing only at the erased
//     positions, and it is the one the row gives (it is unique).
// Applied with a region dot product to the remainders of many codewords,
// one inversion serves them all. matrix is rs_systematic_matrix's. 0, or -1
// for an invalid code or erasure list.
int rs_erasure_solver(const uint8_t* matrix, int n, int parity, const int* erasures, int erasure_count,
                      uint8_t* solve);

// Corrects word in place. erasures lists erasure_count distinct positions
// (0..n-1); erasure_count <= parity. Returns the number of positions whose
// value changed (erased positions that held the right value are not counted),
// or -1 with word unchanged when the word cannot be decoded or an argument is
// invalid.
int rs_decode_errors_erasures(uint8_t* word, int n, int parity, const int* erasures,
                              int erasure_count);
