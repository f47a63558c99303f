// Repairing one row of the record in place: every damaged codeword of the
// row (one per byte position) is decoded with errors and erasures.
//
// Which symbols to mark as erased is the whole art. A sector is SUSPECT when
// its checksum fails (data sectors: their CRC in the row's checksum sectors;
// record sectors: the CRC in their frame header, or no readable frame header
// at all). Under scattered errors every sector is suspect, so erasing them all
// would throw the code away; instead, in each pass over the unsolved
// codewords:
//   1. when the row has no more suspect sectors than parity sectors, all of
//      them are erased (the code then fills in whatever they lost);
//   2. otherwise (or when that fails) only what is clearly gone is erased:
//      bytes missing from the file, and bytes inside runs of zeros in suspect
//      sectors; unmarked errors are corrected as errors (2e + f <= m).
// After each pass the checksums are taken again: sectors that now check out
// are no longer suspect, which shrinks the erasure sets of the next pass, so
// rows that defeat one strategy are often solved by the next. A correction
// may only change suspect sectors: one that would alter a sector whose
// checksum holds is a miscorrection and is refused.
//
// Nothing here decides that the row is right: the caller checks the sectors'
// CRCs, and the archive hash is the last word.
#pragma once

#include <cstdint>
#include <vector>

#include "rescue/record/record_rows.h"

struct RowInput {
    // Per codeword position: the bytes [0, present) were read, the rest are
    // missing. Data sectors wholly past the archive's end are known zeros.
    uint32_t present[255];
    bool known[255];
    // Record sectors: whether the frame header was read, and its payload CRC.
    bool frame_verified[255];
    uint32_t frame_crc[255];
};

struct RowResult {
    bool suspect[255];          // after decoding
    uint32_t unsolved_codewords = 0;
};

// Whether sector p of the row checks out as it stands.
bool sector_checks(RowGroup* group, uint32_t row, int position, const RowInput& input);

// remainder[t] (m pointers to S bytes) is the row's remainder, zero at the
// byte positions whose codeword is valid; matrix is parity_matrix of the
// geometry. With all suspects erased (step 1), the first pass solves every
// codeword of the row at once (one inversion, then region products over the
// remainders) and decodes one by one only those with errors elsewhere; an
// empty matrix decodes every codeword on its own. The bytes are the same.
void decode_row(RowGroup* group, uint32_t row, const RowInput& input, uint8_t* const* remainder,
                const std::vector<uint8_t>& matrix, RowResult* result);
