// Repair of a damaged archive from its recovery record, into a file of the
// caller's choosing.
//
// repair_with_record reads ARCHIVE and RECORD (never writing either) and
// writes the best repaired archive it can build into output, a temporary
// file it creates beside the path `beside` (util/publish.h) and leaves
// complete but unpublished, for the caller to read and then publish or
// discard. It prints nothing; the caller words the report from the summary.
// Each pass over the archive or the record is told to a progress reporter
// (util/progress_reporter.h).
//
// The result is "whole" only after the repaired bytes have the whole-archive
// hash recorded by protect; a decoder's own claims never count.
#pragma once

#include <cstdint>
#include <string>

#include "rescue/record/record_structure.h"
#include "util/progress_reporter.h"

class PublishFile;

enum RecordRepairResult : int {
    // output holds, byte for byte, the archive that was protected.
    RECORD_REPAIR_WHOLE = 0,
    // output holds the recorded length of best-effort bytes; some
    // sectors are still damaged (the archive's own error correction may fix
    // the rest on extraction).
    RECORD_REPAIR_PARTIAL = 1,
    // The record cannot be read as a recovery record, or it belongs to
    // another archive. Nothing written.
    RECORD_REPAIR_UNUSABLE = 2,
    // The archive was changed on purpose since the record was made: it is a
    // valid archive of another length, as after an append, or the record's
    // structure shows it (RepairSummary::change). Nothing written.
    RECORD_REPAIR_STALE = 3,
    // A file could not be opened, read or written, or is not a regular file.
    // Nothing left beside the path.
    RECORD_REPAIR_IO_ERROR = 4,
};

struct RepairSummary {
    uint64_t archive_length = 0;       // length recorded by protect (the output's length)
    uint64_t found_length = 0;         // length of ARCHIVE as found
    uint32_t sector_size = 0;
    uint64_t archive_sectors = 0;      // sectors of the recorded archive
    uint64_t damaged_sectors = 0;      // sectors that differed from the protected ones, missing ones included
    uint64_t unrepaired_sectors = 0;   // of those, sectors still damaged in the output
    uint64_t unrepaired_bytes = 0;     // bytes in the still-damaged sectors (an upper bound)
    uint64_t record_sectors = 0;       // sectors of the record (header copies included)
    uint64_t damaged_record_sectors = 0;
    bool archive_intact = false;       // ARCHIVE already was the protected archive
    bool output_failed = false;        // _IO_ERROR came from creating or writing the output
    // Set when a record of version 2 shows the archive was changed on
    // purpose since protect (then the result is RECORD_REPAIR_STALE).
    ChangeFinding change;
    // For RECORD_REPAIR_UNUSABLE, _STALE and _IO_ERROR: what went wrong, as
    // one sentence without the program name ("cannot read a.ulvr: ...").
    std::string problem;
};

// An archive changed since protect (RepairSummary::change) is repaired all
// the same, and output then holds the repaired protected part before the
// first changed place, and the archive as found from there on (with its own
// archive header): every entry of the archive of now, with what the record
// could repair of the ones it covers.
// Uses ULVAR_THREADS threads (default: the online cores); the output is the
// same for every thread count.
RecordRepairResult repair_with_record(const char* archive, const char* record, const char* beside,
                                      PublishFile* output, const ProgressReporter& progress, RepairSummary* out);
