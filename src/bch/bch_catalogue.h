// The fixed catalogue of the 82 BCH codes an archive may name.
//
// A code is named in an entry header by its 16-bit id (1..82). Ids, their
// (m, t), the primitive polynomials and the generator polynomials are part of
// the archive format: they never change. No function here allocates or prints.
#pragma once

#include <cstdint>

struct BchPoly {
    uint16_t id;           // 1..82, row position + 1
    uint8_t m;             // field degree, 7..22
    uint8_t t;             // correctable bits per codeword: 1, 2, 4, 8, 16 or 32
    uint32_t parity_bits;  // P = m * t
    uint32_t n;            // 2^m - 1, bit length of the unshortened code
    uint16_t gen_bytes;    // floor(P / 8) + 1
    uint16_t gen_offset;   // first byte of the generator in BCH_GENERATORS
};

constexpr int BCH_CATALOGUE_SIZE = 82;
constexpr int BCH_GENERATORS_SIZE = 1613;
constexpr int BCH_MIN_M = 7;
constexpr int BCH_MAX_M = 22;

extern const BchPoly BCH_CATALOGUE[BCH_CATALOGUE_SIZE];
// Row m - 7, column of t; 0 where the catalogue has no code.
extern const uint16_t BCH_POLY_IDS[16][6];
// Primitive polynomial of GF(2^m), index m - 7, with its x^m bit.
extern const uint32_t BCH_PRIM_POLY[16];
// Generators packed back to back in id order, x^0 in bit 0 of the first byte.
extern const uint8_t BCH_GENERATORS[BCH_GENERATORS_SIZE];
// -e level 0..7 -> t.
extern const int BCH_LEVEL_T[8];
// Index t (0..32) -> column of t in BCH_POLY_IDS, -1 where t has none.
extern const int8_t BCH_T_COLUMN[33];

// Column of t in BCH_POLY_IDS (1->0, 2->1, 4->2, 8->3, 16->4, 32->5), or -1.
int bch_t_column(uint32_t t);

// Row with that id, or null (0 and everything above 82).
const BchPoly* bch_poly_by_id(uint16_t id);

// BCH_LEVEL_T[level] for 0..7, -1 above.
int bch_t_for_level(uint32_t level);

// Cheapest row with that t whose single codeword holds the whole blob, or null.
const BchPoly* bch_auto_poly(uint64_t blob_length, uint32_t t);

// m = 22 row of that t, used when no single codeword holds the blob; null for
// a t without a column.
const BchPoly* bch_fallback_poly(uint32_t t);

// Parity bytes ceil(P / 8) and data bytes per codeword floor((n - P) / 8).
uint32_t bch_parity_bytes(const BchPoly* poly);
uint32_t bch_data_bytes(const BchPoly* poly);

// Bytes after BCH encoding: pb for an empty blob, otherwise
// blob_length + pb * ceil(blob_length / k). When that sum does not fit in 64
// bits the result is UINT64_MAX, a size no real file can have, so a size read
// from an archive never matches an overflowed value.
uint64_t bch_encoded_size(uint64_t blob_length, const BchPoly* poly);
