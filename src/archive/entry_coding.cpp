/*
 * Carries coding results from an encode into the entry header and from there to the decoder's
 * parameters, and estimates from a header's sizes what decoding in memory costs.
 */
#include "archive/entry_coding.h"

#include <algorithm>
#include <cstring>

#include "codec/lz_stage.h"

void set_coding_fields(EntryRecord* entry, const EncodedEntry& encoded, int rs_level)
{
    entry->level = static_cast<uint8_t>(encoded.level_used);
    entry->rs_level = static_cast<uint8_t>(rs_level);
    // The whole flags byte is assigned, so other bits such as ENTRY_FLAG_DIR are cleared; a caller
    // that needs them sets them afterwards.
    entry->flags = encoded.bch_applied ? ENTRY_FLAG_BCH : 0;
    // Zero without BCH, as the header reader refuses an id whose flag is not set.
    entry->bch_poly_id = encoded.bch_applied ? encoded.bch_poly_id : 0;
    entry->orig_size = encoded.orig_size;
    entry->stored_size = encoded.stored_size;
    entry->blob_size = encoded.blob_size;
    std::memcpy(entry->sha256, encoded.sha256, sizeof entry->sha256);
    entry->crc16 = encoded.crc16;
}

EntryCodingParams coding_params_of(const EntryRecord& entry)
{
    EntryCodingParams params;
    params.level = entry.level;
    params.bch_flag = (entry.flags & ENTRY_FLAG_BCH) != 0;
    params.bch_poly_id = entry.bch_poly_id;
    params.rs_level = entry.rs_level;
    params.sha256 = entry.sha256;
    params.blob_size = entry.blob_size;
    params.crc16 = entry.crc16;
    params.max_content_length = entry.orig_size;
    return params;
}

bool decodes_whole(const EntryRecord& entry)
{
    return entry.stored_size <= WHOLE_ENTRY_BYTES && entry.orig_size <= WHOLE_ENTRY_BYTES;
}

uint64_t whole_decode_memory(const EntryRecord& entry)
{
    // The decoder's dictionary is only touched as far as the content fills
    // it (64 KiB at least): a small file's decode holds little of it.
    const uint64_t dictionary =
        entry.level != 0 ? std::min(lz_dictionary_size(entry.level), std::max<uint64_t>(entry.orig_size, 65536))
                         : 0;
    // At level 0, with 1000 stored and 2000 original bytes, this is 3000 + 2000 + 1048576 =
    // 1053576.
    return 3 * entry.stored_size + entry.orig_size + (uint64_t{1} << 20) + dictionary;
}
