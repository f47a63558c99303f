// Reed-Solomon and BCH over many codewords at once, spread over the thread
// pool in pieces of whole codewords.
//
// Codewords are independent, so a piece that starts on a codeword boundary
// codes exactly the bytes the whole call would: every function here returns
// what rs_encode, rs_decode, bch_encode and bch_decode return for the same
// arguments, whatever the thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "bch/bch_catalogue.h"

// Pieces of whole units (codewords, blocks) worth about target bytes each,
// at most one per unit. pieces[i] = index of the first unit of piece i; the
// last element is unit_count.
std::vector<uint64_t> split_units(uint64_t unit_count, uint64_t unit_bytes, uint64_t target);

uint64_t rs_encode_parallel(const uint8_t* payload, uint64_t size, int parity, uint8_t* out);
int rs_decode_parallel(const uint8_t* stored, uint64_t stored_size, uint64_t payload_size, int parity,
                       uint8_t* out, int* corrected);
int64_t bch_encode_parallel(const uint8_t* blob, uint64_t blob_length, const BchPoly* poly, uint8_t* out);
int bch_decode_parallel(const uint8_t* coded, uint64_t coded_size, uint64_t blob_length,
                        const BchPoly* poly, uint8_t* out, int32_t* corrected);

// bch_decode over the codewords of a span of the blob that starts on a
// codeword boundary (coded_size is bch_encoded_size(length)), as one piece.
// 0 with the bits corrected added to *corrected; -1 at the first codeword
// that does not decode.
int bch_decode_span(const uint8_t* coded, uint64_t coded_size, uint64_t length, const BchPoly* poly,
                    uint8_t* out, int64_t* corrected);
