// Correction of an entry header by its CRC-32 alone: the headers one or two
// flipped bits away from a damaged one whose CRC-32 passes.
//
// The CRC-32 is linear, so flipping header bit p changes the syndrome
// (computed CRC of bytes 0..77 XOR the stored CRC at 78..81) by a constant
// E(p) that does not depend on the header: the flips that repair a header
// are the sets of at most two positions whose constants XOR to its
// syndrome. At this length every pattern of up to four flipped bits is
// detected, so at most one correction of up to two bits exists; damage
// beyond that can still alias to one, which is why the caller accepts a
// correction only when the entry's data then checks out.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "archive/format.h"

using HeaderBytes = std::array<uint8_t, ENTRY_HEADER_SIZE>;

// The syndrome of a header: the CRC-32 of bytes 0..77 XOR the stored one;
// 0 for a header whose CRC-32 passes.
uint32_t header_syndrome(const uint8_t* header);

// Whether a non-zero syndrome is that of one or two flipped bits, that is,
// whether header_corrections would find a correction.
bool syndrome_correctable(uint32_t syndrome);

// A quick first test for syndrome_correctable, for a search that asks at
// every offset: bit (s & 0xFFFFFF) of this 2 MiB table is set for every
// correctable s (and for 1 in 77 of the others).
const uint64_t* correctable_syndrome_filter();

// The corrected headers, single flips first, then pairs, each in the order
// of its bit positions; none when the CRC-32 already passes.
std::vector<HeaderBytes> header_corrections(const uint8_t* header);
