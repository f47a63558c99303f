// The entry pipeline: content -> SHA-256 -> lzip blob (or stored) -> CRC-16
// -> BCH -> Reed-Solomon -> stored data, and back, outermost layer first.
//
// decode_entry succeeds only when the restored content has the stored
// SHA-256; the CRC-16 is checked before anything is decompressed, and sizes
// read from a header are checked against the size equations (without
// overflow) before any correction runs.
#pragma once

#include <cstdint>
#include <string>

#include "codec/encode_settings.h"
#include "util/alloc.h"

struct EncodedEntry {
    MallocPtr<uint8_t> stored;   // stored_size bytes from encode_entry (never null)
    uint64_t orig_size = 0;      // content bytes encoded
    uint64_t stored_size = 0;
    uint64_t blob_size = 0;
    uint16_t bch_poly_id = 0;    // 0 without BCH
    bool bch_applied = false;
    int level_used = 0;          // 0 when stored
    uint8_t sha256[32] = {};
    uint16_t crc16 = 0;
};

struct EntryCodingParams {
    int level = 0;               // 0 = stored, else lzip
    bool bch_flag = false;
    uint16_t bch_poly_id = 0;
    int rs_level = 0;
    const uint8_t* sha256 = nullptr;  // 32 bytes
    uint64_t blob_size = 0;
    uint16_t crc16 = 0;
    // Longest content the caller can accept (the header's orig_size): a
    // member that would decompress to more fails as corrupt instead of
    // exhausting memory.
    uint64_t max_content_length = UINT64_MAX;
    // For a caller that rewrites the entry rather than the file: on success
    // the verified blob (the blob_size bytes that passed the CRC-16,
    // decompression and the SHA-256) comes back in DecodedEntry::blob in
    // place of the content (content null, length still the content's).
    bool keep_blob = false;
};

struct DecodedEntry {
    MallocPtr<uint8_t> content;  // length bytes (never null after a success without keep_blob)
    uint64_t length = 0;
    MallocPtr<uint8_t> blob;     // with keep_blob: the blob_size bytes verified
    int32_t rs_corrected = 0;
    int32_t bch_corrected = 0;
};

// Returns 0 and fills *out (out->stored owns the stored data), or -1 with
// *out empty: rs_level outside 0..4, level outside 0..9, lzip
// failure, no BCH code for bch_t, or an encoder writing an unexpected size.
int encode_entry(const uint8_t* content, uint64_t length, const EncodeSettings& settings,
                 EncodedEntry* out);

// Clears *out, then returns 0 with the verified content in out->content
// (with params.keep_blob the verified blob in out->blob instead) and the two
// correction counts, or with *out empty: DECODE_TOO_LONG when a blob that
// passed its CRC-16 decompresses to more than
// params.max_content_length bytes (the header's size is wrong, and no
// correction is sought), -1 for every other failure. Prints nothing: a
// CRC-16 that disagrees with a blob the other checks accept is left in
// *report (when given) for the caller to tell.
constexpr int DECODE_TOO_LONG = -2;

// The CRC-16 finding of one decode (at most one), kept for a caller that
// tells the findings of many entries in its own order.
struct Crc16Report {
    bool present = false;
    uint16_t stored = 0;
    uint16_t computed = 0;
};

int decode_entry(const uint8_t* stored, uint64_t stored_size, const EntryCodingParams& params,
                 DecodedEntry* out, Crc16Report* report = nullptr);

// The finding as a sentence, "entry CRC16 mismatch (stored 00a0, computed
// d26e): data corrupt" or the one for a stored 0000; empty when there is
// none.
std::string crc16_report_line(const Crc16Report& report);

// The stored data of a verified blob (params.blob_size bytes) under the
// coding fields of params (BCH flag and id, rs_level; the rest is not
// looked at): 0 with *stored owning them, or -1 with *stored empty for an
// invalid rs_level or BCH id or a size that cannot exist. The encoders are
// deterministic, so the bytes are those the entry was written with, and
// nothing is compressed again.
int encode_entry_blob(const uint8_t* blob, const EntryCodingParams& params, MallocPtr<uint8_t>* stored,
                      uint64_t* stored_size);

// Sentinel of the two size functions: the size cannot exist (an overflow, an
// invalid rs_level), so no stored size read from a file ever equals it.
constexpr uint64_t ENTRY_SIZE_INVALID = UINT64_MAX;

// Bytes after the BCH layer (poly null: no BCH, the blob itself).
uint64_t entry_payload_size(uint64_t blob_size, const BchPoly* poly);

// Bytes stored for a blob after BCH (poly may be null) and Reed-Solomon.
uint64_t entry_stored_size(uint64_t blob_size, const BchPoly* poly, int rs_level);
