// The salvage walk: the damaged archive front to back, every entry that can
// be restored exactly written to the output in file order.
//
// At each place an entry should start:
//  - a header that passes every test heads an entry whose extent is known:
//    it is restored, or reported lost, and the walk goes on after it;
//  - a header whose CRC-32 fails is corrected when one or two flipped bits
//    make it pass every test, and the correction is kept only when the entry
//    then restores (a directory, having no data to check, when a sound or
//    correctable header or the end marker follows it);
//  - otherwise the walk searches forward for the next offset that holds a
//    sound header, or one that one or two corrected bits make sound
//    (salvage_scan.h). A sound header found that way counts when its entry
//    restores, or when a header (sound or correctable) or the end marker
//    follows it (then a lost entry is reported); a corrected one as above.
//    The headers of an archive stored inside an entry are rarely either,
//    and one that begins right after an archive header of its own is
//    skipped whole.
// The work of the search stays in proportion to the bytes it searches,
// whatever they hold: a candidate is first judged by its first blocks where
// they decide (salvage_entry.h: probe_entry), a small one is judged whole in
// memory, and the bytes decoded for a candidate that was not taken are not
// decoded again for one that begins inside them: such a candidate counts
// only when an entry header or the end marker follows it (then as any
// sound header followed so: restored, or reported lost).
// The archive header, the entry count and the end marker are taken when they
// are sound and never required; the bytes no entry accounts for are counted.
//
// Past a sound header the walk need not wait for the entry's outcome to go
// on: small entries are restored several at once on the worker threads
// (memory admitted against the budget), and everything is reported and
// written in file order, so the output is the same for every thread count.
#pragma once

#include <cstdint>
#include <string>

#include "rescue/salvage/salvage_output.h"
#include "rescue/salvage/salvage_report.h"
#include "rescue/salvage/salvage_source.h"
#include "util/progress_reporter.h"

struct SalvageTotals {
    uint64_t recovered = 0;      // entries written to the output
    uint64_t lost = 0;           // entries whose header was found but which were not written
    uint64_t skipped_bytes = 0;  // bytes no entry, header or end marker accounts for
    bool header_intact = false;  // the 16-byte archive header was sound
    uint32_t entry_count = 0;    // its entry count, when sound
    uint64_t recovered_since = 0;  // of the recovered, those at or after changed_from
};

// Where the walk tells what it meets; it prints nothing itself.
//  report    the report's events (salvage_report.h), told in file order as
//            each entry is decided, and a failure that does not stop the
//            walk (a partial file that cannot be written) at its place
//            among them; may be empty;
//  progress  for a progress line (util/progress_reporter.h): set to the
//            offset the walk stands at (it moves back when a correction
//            taken ahead is not borne out), and reach the offset up to
//            which an entry being restored has been read; may be empty.
struct WalkReporter {
    SalvageReporter report;
    ProgressReporter progress;
};

enum class WalkOutcome {
    done,          // the walk reached the end of the source
    read_failed,   // *problem: "cannot read <source>: <error>"
    write_failed,  // *problem: the output's sentence
};

// After a failure every event of the walk has been told and the output is
// incomplete: it must be discarded. Entries from offset changed_from on are the ones
// written since the record was made (salvage_report.h).
// With partial_dir, every file entry whose data is beyond repair also gets
// what can be proven of its content written below it (salvage_partial.h),
// reported by its own event after the entry's; a partial file that cannot
// be written is told as partial_failed and does not stop the walk.
WalkOutcome salvage_walk(SalvageSource* source, SalvageOutput* output, const WalkReporter& reporter,
                         SalvageTotals* totals, std::string* problem, uint64_t changed_from = UINT64_MAX,
                         const char* partial_dir = nullptr);
