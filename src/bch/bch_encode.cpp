// Blob encoder: the blob cut into codewords of k data bytes, back to back.
#include <cstring>

#include "bch/bch.h"
#include "bch/bch_code.h"

// Works out the encoded size first, so every -1 return comes before out is touched, then writes
// each data run followed directly by its parity.
int64_t bch_encode(const uint8_t* blob, uint64_t blob_length, const BchPoly* poly, uint8_t* out) {
    const BchPoly* row = bch_catalogue_row(poly);
    if (row == nullptr) return -1;
    uint64_t size = bch_encoded_size(blob_length, row);
    if (size > static_cast<uint64_t>(INT64_MAX)) return -1;
    const BchCode* code = bch_code_shared(row);
    if (code == nullptr) return -1;
    const uint64_t pb = static_cast<uint64_t>(code->parity_bytes);
    // An empty blob still yields one codeword of parity alone; the loop below would write nothing.
    if (blob_length == 0) {
        std::memset(out, 0, pb);
        return static_cast<int64_t>(pb);
    }
    const uint64_t k = bch_data_bytes(row);
    uint64_t written = 0;
    for (uint64_t offset = 0; offset < blob_length; offset += k) {
        // The last codeword is shortened, not padded: with k = 100, 250 bytes give c = 100, 100,
        // 50.
        uint64_t c = blob_length - offset < k ? blob_length - offset : k;
        std::memcpy(out + written, blob + offset, c);
        bch_parity(blob + offset, c, code, out + written + c);
        written += c + pb;
    }
    return static_cast<int64_t>(written);
}
