// The entry pipeline: content -> SHA-256 -> lzip blob (or stored) -> CRC-16
// -> BCH -> Reed-Solomon -> stored data, and back, outermost layer first.
//
// decode_entry succeeds only when the restored content has the stored
// SHA-256; the CRC-16 is checked before anything is decompressed, and sizes
// read from a header are checked against the size equations (without
// overflow) before any correction runs.
#pragma once

#include <cstdint>

#include "cli/settings.h"

struct EncodedEntry {
    uint8_t* stored = nullptr;   // malloc block, the caller frees it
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
};

struct DecodedEntry {
    uint8_t* content = nullptr;  // malloc block, the caller frees it
    uint64_t length = 0;
    int32_t rs_corrected = 0;
    int32_t bch_corrected = 0;
};

int encode_entry(const uint8_t* content, uint64_t length, const EncodeSettings& settings,
                 EncodedEntry* out);
int decode_entry(const uint8_t* stored, uint64_t stored_size, const EntryCodingParams& params,
                 DecodedEntry* out);
