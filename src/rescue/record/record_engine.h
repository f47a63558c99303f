// The work behind verify and repair: reading an archive against its record,
// telling what is damaged on either side, and building the repaired archive.
//
// check_against_record first compares the archive's tree hash with the
// recorded one (the fast path for an intact archive) and checks every record
// frame; only when the archive differs does it run the row decoder over the
// whole archive, group by group, writing the repaired bytes to a temporary
// file when asked to. It prints nothing: it returns a result with the
// detail beside it, and tells how far each pass has come to the reporter in
// the request.
#pragma once

#include <string>

#include "rescue/record/record_format.h"
#include "rescue/record/record_repair.h"
#include "util/progress_reporter.h"
#include "util/publish.h"

struct EngineRequest {
    const char* archive = nullptr;
    const char* record = nullptr;
    // Where to put the repaired archive: output is created beside this path
    // with these attributes (null: only analyse). It is left complete and
    // uncommitted for the caller when the result is WHOLE or PARTIAL (and
    // output->fd() is then open), and discarded otherwise.
    const char* output_beside = nullptr;
    PublishFile* output = nullptr;
    PublishAttributes output_attributes;
    // Whether an intact archive is copied to the output as well.
    bool copy_when_intact = true;
    // Whether an archive changed since protect is repaired all the same (as
    // if the change were damage; salvage then takes the changed part from
    // the archive) rather than refused as RECORD_REPAIR_STALE.
    bool repair_changed = false;
    // Told each pass over the archive or the record (the file's name and
    // length, then the bytes done); silent when empty.
    ProgressReporter progress;
};

struct EngineReport {
    RepairSummary summary;
    RecordHeader header;
    bool record_damaged = false;    // any frame or header copy, or its length
    uint64_t record_file_length = 0;  // the record file as found
    // Bytes after the record's last slot when every slot found sits at its
    // own place: junk appended to an otherwise sound record.
    uint64_t record_trailing_bytes = 0;
    // Some slot was found away from its place (bytes inserted or lost).
    bool record_moved = false;
};

// WHOLE also when the archive was intact.
RecordRepairResult check_against_record(const EngineRequest& request, EngineReport* report);

enum class RewriteOutcome {
    rewritten,     // the new record is published at record_path
    io_error,      // a file could not be opened, read, written or published: *problem
    not_recorded,  // the archive is not the one the record was made for, or lacks its hash: *problem
};

// Rebuilds the record of a whole archive with the geometry of an existing
// one, through a temporary file beside record_path; the build is one pass
// told to progress. The rebuilt record must carry the same archive hash.
RewriteOutcome rewrite_record(const char* archive, const char* record_path, const RecordHeader& header,
                              const ProgressReporter& progress, std::string* problem);

// "A has changed since it was protected (...): run 'ulvar-rescue protect A'
// again", the change as the record's structure tells it.
std::string changed_problem(const char* archive, const ChangeFinding& change);

// The default record path of an archive.
std::string default_record_path(const char* archive);

// What a record made for the archive gets: the archive's permission bits
// (read and write only, and never wider than a new file's) and its group.
PublishAttributes record_attributes(const char* archive);
