// The search for entry headers past damage: one forward pass over the file
// that tests every offset, keeping the CRC-32 of the 78 bytes at the current
// offset as a rolling register (two table lookups per byte), so the cost is
// linear in the bytes searched whatever they hold. An offset is reported
// when the register matches the u32 stored just after those 78 bytes; the
// field, path and extent tests are left to the caller, as are the rare
// chance matches they weed out.
#pragma once

#include <cstdint>
#include <vector>

#include "rescue/salvage_source.h"

struct HeaderScan {
    SalvageSource* source = nullptr;
    std::vector<uint8_t> buffer;   // file bytes from buffer_start on
    uint64_t buffer_start = 0;
    uint64_t position = 0;         // next offset to test
    uint32_t reg = 0;              // rolling register of the 78 bytes at position
    bool reg_valid = false;
};

// Starts a search at offset from.
void header_scan_start(HeaderScan* scan, SalvageSource* source, uint64_t from);

// The next offset at or after the scan's position whose CRC-32 matches;
// the search then goes on from the offset after it. False when no whole
// 82-byte header fits before the end of the file, or on a read error (left
// in source->error).
bool header_scan_next(HeaderScan* scan, uint64_t* offset);
