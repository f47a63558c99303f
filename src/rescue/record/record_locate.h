// Finding a record's header and frames in a record file that may be
// damaged, cut short, or shifted by lost or inserted bytes.
//
// The header: the first copy that checks out, looked for at its usual place
// and then at every occurrence of its magic; failing that, a byte-wise
// majority of the three copies at the places a provisional reading of one of
// them gives.
//
// The frames: a record of its own length whose every frame header stands
// at its own place is one segment, checked on all threads. Any other
// record gets one pass over the file that follows the chain of valid frame
// headers of this record; where a header is damaged it searches forward
// for the next one. Slots found at the same displacement from their usual place
// form one segment, and a slot whose header was lost between two slots of the
// same segment is taken at that displacement too. Memory grows with the
// number of segments (one for an intact record), not with the record's size.
#pragma once

#include <cstdint>
#include <vector>

#include "rescue/record/record_format.h"

struct FrameMap {
    struct Segment {
        uint64_t first_slot = 0;
        uint64_t last_slot = 0;  // inclusive
        int64_t displacement = 0;  // file offset minus slot * F
    };
    std::vector<Segment> segments;  // sorted by slot, disjoint
    uint64_t slot_size = 0;
    uint64_t file_length = 0;

    // File offset of a slot, or -1 when it was not found.
    int64_t offset_of(uint64_t slot) const;
    // Slots from `slot` on that lie consecutively in the file (at least 1
    // when the slot was found, else 0).
    uint64_t run_from(uint64_t slot, uint64_t limit) const;
};

struct LocatedRecord {
    RecordHeader header;
    FrameMap map;
    int valid_header_copies = 0;  // header slots whose frame and header check out
    uint64_t file_length = 0;
};

enum class LocateOutcome { ok, no_header, read_error };

// On read_error, *error_number holds errno.
LocateOutcome locate_record(int fd, uint64_t file_length, LocatedRecord* out, int* error_number);
