// BCH inner code over the catalogue codes: blob encoder, decoder and the
// candidate search used when a plain decode cannot restore a blob.
//
// A blob is cut into codewords of k data bytes (the last holds the rest; an
// empty blob is one codeword without data). Each codeword is its data bytes
// followed by pb parity bytes, the P parity bits left-aligned, padding bits 0.
//
// Pure library: bytes in, bytes out, a status back. No printing, no file I/O;
// memory exhaustion is a failure return, never an exit. The only global state
// is the field-table cache slot.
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
int bch_decode(const uint8_t* coded, uint64_t coded_size, uint64_t blob_length,
               const BchPoly* poly, uint8_t* out, int32_t* corrected);

// Up to max_count (capped at 16) distinct candidate blobs, candidate i at
// out + i * blob_length; returns their number, 0 for none, -1 on a size
// mismatch or exhaustion. The search judges only BCH remainders: the caller
// decides which candidate is right.
int bch_candidates(const uint8_t* coded, uint64_t coded_size, uint64_t blob_length,
                   const BchPoly* poly, uint8_t* out, int max_count);
