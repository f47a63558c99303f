// BCH inner code over the catalogue codes: blob encoder, decoder and the
// candidate search used when a plain decode cannot restore a blob.
//
// A blob is cut into codewords of k data bytes (the last holds the rest; an
// empty blob is one codeword without data). Each codeword is its data bytes
// followed by pb parity bytes, the P parity bits left-aligned, padding bits 0.
//
// Pure library: bytes in, bytes out, a status back. No printing, no file I/O;
// memory exhaustion is a failure return, never an exit. The only global state
// is lookup tables, each built once on first use and never changed: the
// parity tables of each code, and the GF(2^m) tables of each m a damaged
// codeword needed (clean data never builds them). Every function may be
// called from several threads at once on different buffers.
//
// poly must be a row of BCH_CATALOGUE (or an exact copy of one); anything
// else makes every function here fail with -1.
#pragma once

#include <cstdint>

#include "bch/bch_catalogue.h"

constexpr int BCH_CANDIDATE_MAX = 16;
constexpr int BCH_LOCATOR_MAX = 32;

// Writes bch_encoded_size(blob_length, poly) bytes to out and returns that
// count, or -1 when memory runs out.
int64_t bch_encode(const uint8_t* blob, uint64_t blob_length, const BchPoly* poly, uint8_t* out);

// Decodes coded_size bytes into blob_length bytes of out. 0 on success with
// the number of flipped bits in *corrected (may be null), -1 on failure. A
// codeword is accepted only when its remainder after correction is zero.
// coded_size must equal bch_encoded_size(blob_length, poly) exactly. On
// failure *corrected is 0 and out holds the codewords decoded before the
// failing one; the rest of out is untouched.
int bch_decode(const uint8_t* coded, uint64_t coded_size, uint64_t blob_length,
               const BchPoly* poly, uint8_t* out, int32_t* corrected);

// Up to max_count (capped at 16) distinct candidate blobs, candidate i at
// out + i * blob_length; returns their number, 0 for none, -1 on a size
// mismatch or exhaustion. The search judges only BCH remainders: the caller
// decides which candidate is right. When some codewords fail to decode, only
// they are searched and each candidate repairs one of them (the others as
// decoded; a failed one keeps its received data bytes); when all decode,
// every codeword is searched.
int bch_candidates(const uint8_t* coded, uint64_t coded_size, uint64_t blob_length,
                   const BchPoly* poly, uint8_t* out, int max_count);
