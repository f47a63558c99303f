// Entry headers as salvage meets them: judged in place, from bytes read at
// any offset of a damaged archive, with the extent of the entry they head.
//
// The tests are those of the archive reader (CRC-32, field ranges, BCH id,
// path safety) plus one the reader leaves to its callers: the whole entry,
// header, path and stored data, must lie inside the file.
#pragma once

#include <cstdint>

#include "archive/format.h"
#include "rescue/salvage/salvage_source.h"

struct FoundEntry {
    EntryRecord record;        // path: the bytes there, cut short at the end of the file
    uint64_t offset = 0;       // first byte of the header
    uint64_t length = 0;       // 82 + path length + stored_size; truncated: up to the end of the file
    uint16_t path_length = 0;
    uint8_t raw[ENTRY_HEADER_SIZE] = {};  // the header bytes as found in the file
};

enum class HeaderCheck {
    entry,        // every test passes
    unsafe_path,  // a sound header whose path the safety rules refuse
    truncated,    // a sound header whose entry runs past the end of the file
    end_marker,   // two zero bytes (nothing else looked at)
    invalid,      // short, CRC-32 mismatch, or a field out of range
};

// Judges the header at offset. A read error reads as invalid and is left in
// source->error for the caller.
HeaderCheck check_header_at(SalvageSource* source, uint64_t offset, FoundEntry* out);

// The same for header bytes the caller holds (a corrected copy of the ones
// at offset); path and extent are those that follow offset in the file.
// out->raw receives the bytes read from the file, not the ones given.
HeaderCheck check_header_bytes(SalvageSource* source, uint64_t offset, const uint8_t* header,
                               FoundEntry* out);

// Whether an entry ending at offset is followed by what follows an entry in
// an archive: an entry header that passes every test, or does once one or
// two bits are corrected, or the end marker as the last two bytes of the
// file.
bool followed_by_entry_or_end(SalvageSource* source, uint64_t offset);
