// Lookups over the catalogue tables: by id, by -e level, and the automatic
// choice of the cheapest code for a blob.
#include "bch/bch_catalogue.h"

int bch_t_column(uint32_t t) {
    // The bound is tested before indexing because BCH_T_COLUMN ends at index 32.
    if (t > 32) return -1;
    return BCH_T_COLUMN[t];
}

const BchPoly* bch_poly_by_id(uint16_t id) {
    for (const BchPoly& row : BCH_CATALOGUE) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

int bch_t_for_level(uint32_t level) {
    if (level > 7) return -1;
    return BCH_LEVEL_T[level];
}

const BchPoly* bch_auto_poly(uint64_t blob_length, uint32_t t) {
    int column = bch_t_column(t);
    if (t < 1 || column < 0) return nullptr;
    // P is m * t, so for a fixed t the smallest m that fits has the least parity and the first hit
    // is the answer. A row with m = 7 and t = 1 has n = 127 and P = 7, room for (127 - 7) / 8 = 15
    // bytes, so a 16-byte blob moves on to a larger m.
    for (int m = BCH_MIN_M; m <= BCH_MAX_M; ++m) {
        uint16_t id = BCH_POLY_IDS[m - BCH_MIN_M][column];
        if (id == 0) continue;
        const BchPoly* row = bch_poly_by_id(id);
        // n >= 8 * blob_length + P, written so that a huge length cannot wrap.
        if (row != nullptr && blob_length <= (row->n - row->parity_bits) / 8) return row;
    }
    return nullptr;
}

const BchPoly* bch_fallback_poly(uint32_t t) {
    int column = bch_t_column(t);
    if (t < 1 || column < 0) return nullptr;
    return bch_poly_by_id(BCH_POLY_IDS[BCH_MAX_M - BCH_MIN_M][column]);
}

uint32_t bch_parity_bytes(const BchPoly* poly) { return (poly->parity_bits + 7) / 8; }

uint32_t bch_data_bytes(const BchPoly* poly) { return (poly->n - poly->parity_bits) / 8; }

uint64_t bch_encoded_size(uint64_t blob_length, const BchPoly* poly) {
    uint64_t pb = bch_parity_bytes(poly);
    if (blob_length == 0) return pb;
    uint64_t k = bch_data_bytes(poly);
    // The rounding up is a separate term because blob_length + k - 1 could wrap. With k = 15, 31
    // bytes give 2 + 1 = 3 codewords.
    uint64_t codewords = blob_length / k + (blob_length % k != 0 ? 1 : 0);
    // Dividing the limit by pb tests the product before it is formed.
    if (codewords > UINT64_MAX / pb) return UINT64_MAX;
    uint64_t parity = codewords * pb;
    if (parity > UINT64_MAX - blob_length) return UINT64_MAX;
    return blob_length + parity;
}
