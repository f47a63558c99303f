// ulvar-rescue salvage [-R RECORD] [--partial DIR] DAMAGED OUTPUT
//
// Rebuilds a clean archive from a damaged one. When a recovery record is
// given, or DAMAGED.parity exists, the record first repairs what it can into
// a temporary file beside OUTPUT (DAMAGED is never written), and the walk
// then salvages that copy. Statuses: 0 every counted entry recovered; 1
// usage; 2 I/O error; 3 an entry lost (see salvage_status).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "rescue/record/record_engine.h"
#include "rescue/record/record_repair.h"
#include "rescue/salvage/salvage_output.h"
#include "rescue/salvage/salvage_source.h"
#include "rescue/salvage/salvage_walk.h"
#include "rescue/verbs/rescue_main.h"
#include "rescue/verbs/salvage_messages.h"
#include "rescue/verbs/verb_args.h"
#include "rescue/verbs/verbs.h"
#include "util/alloc.h"
#include "util/file_lock.h"
#include "util/progress.h"
#include "util/rescue_file.h"

namespace {

struct SalvageArgs {
    const char* record = nullptr;  // -R, or null
    const char* partial = nullptr;  // --partial DIR, or null
    const char* damaged = nullptr;
    const char* output = nullptr;
};

// 0, or the usage status after a message.
int parse_args(int argc, char** argv, SalvageArgs* args)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        const bool record = std::strcmp(argv[i], "-R") == 0;
        if (!record && std::strcmp(argv[i], "--partial") != 0)
            return usage_error(std::string("salvage: unknown option '") + argv[i] + "'");
        if (i + 1 >= argc)
            return usage_error(std::string("salvage: option '") + argv[i] + "' needs " + (record ? "a RECORD" : "a DIR"));
        (record ? args->record : args->partial) = argv[++i];
    }
    if (argc - i != 2)
        return usage_error("salvage: expects DAMAGED and OUTPUT");
    args->damaged = argv[i];
    args->output = argv[i + 1];
    for (const char* path : {args->record, args->damaged, args->output})
        if (path != nullptr && std::strcmp(path, "-") == 0)
            return usage_error(std::string("salvage: ") + STANDARD_STREAM_REFUSAL);
    return 0;
}

// OUTPUT may be missing or a regular file (then replaced), never DAMAGED
// itself nor anything a rename must not replace.
int check_output(const char* output, const char* damaged)
{
    struct stat out_status;
    if (stat(output, &out_status) != 0)
        return 0;
    if (!S_ISREG(out_status.st_mode)) {
        std::fprintf(stderr, "%s: %s is not a regular file\n", program_name, output);
        return 2;
    }
    struct stat in_status;
    if (stat(damaged, &in_status) == 0 && in_status.st_dev == out_status.st_dev &&
        in_status.st_ino == out_status.st_ino) {
        std::fprintf(stderr, "%s: OUTPUT %s is DAMAGED itself; salvage never writes over it\n",
                     program_name, output);
        return 1;
    }
    return 0;
}

// --partial DIR: made when missing; it must be a directory.
bool partial_dir_ready(const char* dir)
{
    struct stat status;
    if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", program_name, dir, std::strerror(errno));
        return false;
    }
    if (stat(dir, &status) != 0 || !S_ISDIR(status.st_mode)) {
        std::fprintf(stderr, "%s: %s is not a directory\n", program_name, dir);
        return false;
    }
    return true;
}

struct RecordOutcome {
    bool used = false;        // the walk reads the repaired copy
    bool whole = false;       // the copy is the protected archive, byte for byte
    uint64_t unrepaired_sectors = 0;
    std::string record;
    // The archive changed since the record was made: the copy holds the
    // repaired protected part before this offset, the archive of now after.
    bool changed = false;
    uint64_t changed_from = UINT64_MAX;
};

// Repairs DAMAGED with its record into copy when a record is given or found.
// 0 to go on (with or without the record), 2 after an I/O error.
int apply_record(const SalvageArgs& args, PublishFile* copy, RecordOutcome* outcome)
{
    std::string record = args.record != nullptr ? args.record : default_record_path(args.damaged);
    struct stat status;
    if (args.record == nullptr && stat(record.c_str(), &status) != 0)
        return 0;
    outcome->record = record;
    RepairSummary summary;
    const RecordRepairResult result =
        repair_with_record(args.damaged, record.c_str(), args.output, copy, progress_reporter(), &summary);
    if (result == RECORD_REPAIR_WHOLE || result == RECORD_REPAIR_PARTIAL) {
        outcome->used = true;
        outcome->whole = result == RECORD_REPAIR_WHOLE;
        outcome->unrepaired_sectors = summary.unrepaired_sectors;
        outcome->changed = summary.change.changed;
        if (outcome->changed)
            outcome->changed_from = summary.change.changed_from;
        return 0;
    }
    // A record that cannot be read is passed over unless asked for; a copy
    // that cannot be written beside OUTPUT means OUTPUT cannot be either.
    if (result == RECORD_REPAIR_IO_ERROR && (args.record != nullptr || summary.output_failed))
        return fail(summary.problem, 2);
    std::fprintf(stderr, "%s: record %s not used: %s\n", program_name, record.c_str(),
                 summary.problem.c_str());
    return 0;
}

// 3 when an entry was lost: a header found but its entry not restored, fewer
// entries than a sound archive header counts, bytes left unexplained while
// the archive header is damaged, or nothing at all that looks like an archive.
int salvage_status(const SalvageTotals& totals)
{
    if (totals.lost > 0)
        return 3;
    if (totals.header_intact)
        return totals.recovered < totals.entry_count ? 3 : 0;
    return totals.skipped_bytes > 0 || totals.recovered == 0 ? 3 : 0;
}

void print_summary(const SalvageArgs& args, const SalvageTotals& totals, const RecordOutcome& record,
                   bool written)
{
    if (!written)
        std::printf("%s: nothing recovered, %s not written (", program_name, args.output);
    else if (totals.header_intact)
        std::printf("%s: salvaged %llu of %u entries into %s (", program_name,
                    static_cast<unsigned long long>(totals.recovered), totals.entry_count, args.output);
    else
        std::printf("%s: salvaged %llu entries into %s (", program_name,
                    static_cast<unsigned long long>(totals.recovered), args.output);
    std::printf("%llu lost, ", static_cast<unsigned long long>(totals.lost));
    // Every entry the archive header counts is recovered, lost (its header
    // found) or not found at all; the last is named only when there are any.
    const uint64_t found = totals.recovered + totals.lost;
    if (totals.header_intact && totals.entry_count > found)
        std::printf("%llu not found, ", static_cast<unsigned long long>(totals.entry_count - found));
    std::printf("%llu unexplained bytes skipped", static_cast<unsigned long long>(totals.skipped_bytes));
    if (!totals.header_intact)
        std::printf(written ? ", archive header rebuilt" : ", archive header damaged");
    if (record.used && record.changed)
        std::printf(", changed since %s was made: %llu entries from the part it covers, repaired from it first, "
                    "%llu written since",
                    record.record.c_str(), static_cast<unsigned long long>(totals.recovered - totals.recovered_since),
                    static_cast<unsigned long long>(totals.recovered_since));
    else if (record.used && record.whole)
        std::printf(", repaired whole from %s first", record.record.c_str());
    else if (record.used)
        std::printf(", repaired in part from %s first (%llu sectors left damaged)",
                    record.record.c_str(), static_cast<unsigned long long>(record.unrepaired_sectors));
    std::printf(")\n");
}

}  // namespace

int rescue_salvage(int argc, char** argv)
{
    SalvageArgs args;
    if (int status = parse_args(argc, argv, &args); status != 0)
        return status;
    // DAMAGED is only read: shared with other readers, and an interrupted
    // append is left as it is (its bytes may hold entries to salvage).
    FileLock lock;
    lock_for_verb(args.damaged, LockKind::shared, false, &lock);
    std::string problem;
    {
        SalvageSource probe;
        if (!open_salvage_source(args.damaged, &probe, &problem))
            return fail(problem, 2);
    }
    if (int status = check_output(args.output, args.damaged); status != 0)
        return status;

    ProgressRun progress(0);
    // The record's repaired copy, a scratch file beside OUTPUT: never
    // published, removed on every way out.
    PublishFile copy;
    RecordOutcome record;
    if (int status = apply_record(args, &copy, &record); status != 0)
        return status;

    const char* input = record.used ? copy.temp_path().c_str() : args.damaged;
    SalvageSource source;
    if (!open_salvage_source(input, &source, &problem))
        return fail(problem, 2);
    SalvageOutput output;
    if (!output_open(args.output, &output, &problem))
        return fail(problem, 2);
    if (args.partial != nullptr && !partial_dir_ready(args.partial))
        return 2;
    SalvageTotals totals;
    progress_pass(source.size, args.damaged);
    WalkReporter reporter;
    reporter.report = salvage_reporter(stdout);
    reporter.progress = progress_reporter();
    if (salvage_walk(&source, &output, reporter, &totals, &problem, record.changed_from, args.partial) !=
        WalkOutcome::done) {
        std::fflush(stdout);
        return fail(problem, 2);
    }

    const int status = salvage_status(totals);
    const bool write = totals.recovered > 0 || status == 0;
    if (write && !output_commit(&output, &problem)) {
        std::fflush(stdout);
        return fail(problem, 2);
    }
    if (!write)
        output.file.discard();
    print_summary(args, totals, record, write);
    return status;
}
