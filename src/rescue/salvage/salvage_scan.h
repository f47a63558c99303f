// The search for entry headers past damage: one forward pass over the file
// that tests every offset, keeping the CRC-32 of the 78 bytes at the current
// offset as a rolling register (two table lookups per byte), so the cost is
// linear in the bytes searched whatever they hold. An offset is reported
// when the register matches the u32 stored just after those 78 bytes, or
// misses it by the syndrome of one or two flipped bits (a header the caller
// may correct; a bitmap turns away nearly every other offset at the cost of
// one lookup). The field, path and extent tests are left to the caller, as
// are the chance matches they weed out: about one offset in 20000 of random
// bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "rescue/salvage/salvage_source.h"

struct HeaderScan {
    SalvageSource* source = nullptr;
    std::vector<uint8_t> buffer;     // file bytes from buffer_start on
    uint64_t buffer_start = 0;
    uint64_t tested_end = 0;         // every offset below it has been tested
    std::vector<uint64_t> matches;   // found, not yet reported, in order
    std::size_t next_match = 0;
};

// Starts a search at offset from.
void header_scan_start(HeaderScan* scan, SalvageSource* source, uint64_t from);

// The next offset at or after the scan's start that matches, in
// increasing order. False when no whole 82-byte header fits before the end
// of the file, or on a read error (left in source->error).
bool header_scan_next(HeaderScan* scan, uint64_t* offset);
