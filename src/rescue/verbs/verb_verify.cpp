// ulvar-rescue verify [-R RECORD] ARCHIVE
#include <cstdio>
#include <string>

#include "rescue/record/record_engine.h"
#include "rescue/verbs/verb_args.h"
#include "rescue/verbs/verb_report.h"
#include "rescue/verbs/verbs.h"
#include "util/printable.h"
#include "util/progress.h"

// Returns 0 only when both the archive and its record are intact. Damage to either gives 3, even
// if repair could undo all of it. The request names no output, unlike the one repair fills in.
int rescue_verify(int argc, char** argv)
{
    VerbArgs args;
    if (!parse_verb_args(argc, argv, "R", &args))
        return 1;
    const std::string& archive = args.archive;
    const std::string record = args.has('R') ? args.value('R') : default_record_path(archive.c_str());
    if (int refused = refuse_special_file(archive); refused != 0)
        return refused;
    if (int refused = refuse_special_file(record); refused != 0)
        return refused;

    // Declared at function scope so that it outlives the engine run and the report.
    FileLock lock;
    lock_for_verb(archive, LockKind::shared, true, &lock);
    EngineRequest request;
    request.archive = archive.c_str();
    request.record = record.c_str();
    request.progress = progress_reporter();
    EngineReport report;
    ProgressRun progress(0);
    const RecordRepairResult result = check_against_record(request, &report);
    const RepairSummary& s = report.summary;
    // Asked first, because a changed archive gets its own explanation; a 0 means there was no such
    // change and the checks go on.
    if (int changed = report_changed(archive, result, s, false); changed != 0)
        return changed;
    // A partial result is not a failure here: it means damage that can be described, so it goes on
    // to the report.
    if (result != RECORD_REPAIR_WHOLE && result != RECORD_REPAIR_PARTIAL)
        return report_engine_failure(result, s);

    if (s.archive_intact)
        std::printf("%s: intact (%llu bytes)\n", printable(archive).c_str(), static_cast<unsigned long long>(s.archive_length));
    else
        print_archive_damage(archive, s);
    // Printed whatever the archive's state, so damage to both files shows in one run.
    print_record_state(record, report);
    print_record_kind(archive, record, report);
    if (s.archive_intact && !report.record_damaged)
        return 0;
    // An intact archive at this point means the record is the damaged one, since the case of both
    // being intact has already returned.
    if (s.archive_intact)
        std::printf("repair rewrites the record: ulvar-rescue repair %s\n", printable(archive).c_str());
    else if (result == RECORD_REPAIR_WHOLE)
        std::printf("repair can restore the archive: ulvar-rescue repair %s\n", printable(archive).c_str());
    else
        std::printf("repair cannot restore the archive whole: %llu sectors (%llu bytes) would stay damaged\n",
                    static_cast<unsigned long long>(s.unrepaired_sectors),
                    static_cast<unsigned long long>(s.unrepaired_bytes));
    return 3;
}
