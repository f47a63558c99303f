// The parity register of one catalogue code: remainder modulo the generator
// polynomial, shared by the encoder, the decoder and the candidate search.
//
// The register is pb = ceil(P / 8) bytes holding a polynomial of degree < P,
// left-aligned: bit p (from the most significant bit of byte 0) is the
// coefficient of x^(P-1-p); the 8*pb - P low bits of the last byte stay 0.
// Feeding bit b computes register <- register * x + b * x^P mod g(x).
//
// Every function taking a row accepts only rows of BCH_CATALOGUE (or exact
// copies of one) and fails on anything else.
#pragma once

#include <cstdint>
#include <memory>

#include "bch/bch_catalogue.h"

struct BchCode {
    const BchPoly* poly = nullptr;
    int32_t parity_bits = 0;
    int32_t parity_bytes = 0;
    uint8_t gen_register[96] = {};       // g(x) without x^P, left-aligned
    uint8_t* remainder_table = nullptr;  // 256 x pb: byte v fed into a zero register
    // The same register as 64-bit words (most significant bit of word 0 first)
    // with sixteen tables, one per byte position of a 128-bit input block, so
    // the bulk of a codeword is fed sixteen bytes per step.
    int32_t words = 0;                   // ceil(P / 64)
    uint64_t* slice_table = nullptr;     // 16 x 256 x words; table 15 = remainder_table
};

// The catalogue row p names (p itself, or the row an exact copy equals), or
// null when p is null or no catalogue row.
const BchPoly* bch_catalogue_row(const BchPoly* p);

// Owner of a BchCode and its tables.
struct BchCodeDeleter {
    void operator()(BchCode* code) const noexcept;
};
using BchCodePtr = std::unique_ptr<BchCode, BchCodeDeleter>;

// A new BchCode for the row, or null when memory runs out or the row is not
// in the catalogue.
BchCodePtr bch_code_new(const BchPoly* poly);

// The BchCode of the row, built on first use and kept for the life of the
// process (the tables are pure functions of the row). Null when memory runs
// out or the row is not in the catalogue.
const BchCode* bch_code_shared(const BchPoly* poly);

// Byte step: eight bit steps on the bits of v, most significant first.
void bch_feed_byte(uint8_t* reg, uint8_t v, const BchCode* code);
// Bit step with the generator register of pb bytes.
void bch_feed_bit(uint8_t* reg, int bit, const uint8_t* gen_register, int pb);

// Remainder of a received codeword: its c data bytes, then its P parity bits
// (the padding bits of the last parity byte are not fed). All zero exactly
// when the bits form a codeword; otherwise R(x) * x^P mod g(x).
void bch_remainder(const uint8_t* data, uint64_t c, const uint8_t* parity, const BchCode* code,
                   uint8_t* out);

// Remainder of d(x) * x^P for c data bytes alone: the parity of a codeword.
void bch_parity(const uint8_t* data, uint64_t c, const BchCode* code, uint8_t* out);

bool bch_register_is_zero(const uint8_t* reg, int pb);

// One codeword: c data bytes (c <= k, unchecked) then pb parity bytes.
// 0, or -1 when memory runs out or the row is not in the catalogue.
int bch_encode_codeword(const uint8_t* data, uint64_t c, const BchPoly* poly, uint8_t* out);
