// The coding fields of an entry header: what an encode puts there, and what
// the entry decoder needs from there.
#pragma once

#include "archive/format.h"
#include "codec/entry_codec.h"

// Sets the record's level, rs_level, BCH flag and code, orig_size,
// stored_size, blob_size, SHA-256 and CRC-16 to those of an encode made at
// rs_level. Path, mode and mtime are left as they are.
void set_coding_fields(EntryRecord* entry, const EncodedEntry& encoded, int rs_level);

// The header's coding fields, and its orig_size as the longest content to
// accept. sha256 points into the record, which must outlive the result.
EntryCodingParams coding_params_of(const EntryRecord& entry);
