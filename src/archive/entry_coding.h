// The coding fields of an entry header: what an encode puts there, and what
// the entry decoder needs from there.
#pragma once

#include "archive/format.h"
#include "codec/entry_codec.h"
#include "codec/entry_stream.h"

// Sets the record's level, rs_level, BCH flag and code, orig_size,
// stored_size, blob_size, SHA-256 and CRC-16 to those of an encode made at
// rs_level. Path, mode and mtime are left as they are.
void set_coding_fields(EntryRecord* entry, const EncodedEntry& encoded, int rs_level);

// The header's coding fields, and its orig_size as the longest content to
// accept. sha256 points into the record, which must outlive the result.
EntryCodingParams coding_params_of(const EntryRecord& entry);

// Entries up to this size, stored and restored, may be decoded whole in
// memory, several at a time; larger ones are decoded window by window (the
// streamed decoder's own bound for holding an entry whole).
constexpr uint64_t WHOLE_ENTRY_BYTES = EntryStreamLimits{}.whole_entry;

bool decodes_whole(const EntryRecord& entry);

// What decoding an entry whole holds at once, for admitting it against the
// memory budget: the stored bytes read and two working copies of them (or
// the bytes coded again from the result), the content, a megabyte of
// buffers and, compressed, the part of an lzip dictionary its content fills.
uint64_t whole_decode_memory(const EntryRecord& entry);
