#include "archive/entry_coding.h"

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
