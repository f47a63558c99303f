// ulvar-rescue repair [-R RECORD] [-o OUTPUT] ARCHIVE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "rescue/record/record_engine.h"
#include "rescue/verbs/verb_args.h"
#include "rescue/verbs/verb_report.h"
#include "rescue/verbs/verbs.h"
#include "util/alloc.h"
#include "util/file_lock.h"
#include "util/printable.h"
#include "util/progress.h"
#include "util/rescue_file.h"

namespace {

// The damaged archive as kept beside the repaired one.
struct KeptDamaged {
    std::string name;     // empty: not kept
    bool renamed = false; // moved away rather than linked (no hard links here)
};

// Keeps the damaged archive under ARCHIVE.damaged (ARCHIVE.damaged.2, ...
// when that exists: an earlier one is never replaced) by a second link, so
// that the repaired copy can then replace ARCHIVE in one rename and ARCHIVE
// never goes missing. Falls back to renaming where links are not
// supported. false with *problem.
bool keep_damaged(const std::string& archive, KeptDamaged* kept, std::string* problem)
{
    for (int n = 1; n < 1000; ++n) {
        const std::string name = archive + ".damaged" + (n == 1 ? "" : "." + std::to_string(n));
        if (link(archive.c_str(), name.c_str()) == 0) {
            kept->name = name;
            return true;
        }
        if (errno == EEXIST)
            continue;
        struct stat status;
        if (lstat(name.c_str(), &status) == 0)
            continue;
        if (std::rename(archive.c_str(), name.c_str()) == 0) {
            kept->name = name;
            kept->renamed = true;
            return true;
        }
        *problem = io_problem("rename the damaged archive to", name, errno);
        return false;
    }
    *problem = "cannot find a free name for the damaged copy of " + printable(archive);
    return false;
}

// Puts the damaged archive back as it was found, after the repaired one
// could not take its name.
void unkeep_damaged(const std::string& archive, const KeptDamaged& kept)
{
    if (kept.renamed)
        (void)std::rename(kept.name.c_str(), archive.c_str());
    else
        (void)unlink(kept.name.c_str());
}

// Publishes the repaired or copied archive over its target; "" or the
// problem.
std::string publish_output(PublishFile* output, const char* rename_verb)
{
    const int error = output->commit();
    return error == 0 ? std::string() : commit_problem(*output, error, rename_verb);
}

// Rewrites a damaged record from the whole archive; 0 or the status.
int rewrite_damaged_record(const std::string& archive, const std::string& record, const EngineReport& report)
{
    if (!report.record_damaged)
        return 0;
    std::string problem;
    switch (rewrite_record(archive.c_str(), record.c_str(), report.header, progress_reporter(), &problem)) {
    case RewriteOutcome::rewritten: break;
    case RewriteOutcome::io_error: return fail(problem, 2);
    case RewriteOutcome::not_recorded: return fail(problem, 3);
    }
    std::printf("%s: rewritten (%s)\n", printable(record).c_str(), record_damage(report, " were damaged").c_str());
    return 0;
}

}  // namespace

int rescue_repair(int argc, char** argv)
{
    VerbArgs args;
    if (!parse_verb_args(argc, argv, "Ro", &args))
        return 1;
    const std::string& archive = args.archive;
    const std::string record = args.has('R') ? args.value('R') : default_record_path(archive.c_str());
    const bool to_output = args.has('o');
    const std::string output = to_output ? args.value('o') : archive;
    if (output.empty())
        return usage_error("repair: -o needs a file name");
    for (const std::string* path : {&archive, &record, &output})
        if (int refused = refuse_special_file(*path); refused != 0)
            return refused;

    // A symbolic link as the archive stays a link: the file it names is
    // repaired, and keeps its mode, owner, group and modification time.
    std::string target;
    if (const int error = follow_final_links(archive, &target); error != 0)
        return fail(io_problem("open", archive, error), 2);
    const std::string& destination = to_output ? output : target;

    // Alone with the archive it replaces for the whole run; with -o the
    // archive is only read, and shared with other readers.
    FileLock lock;
    lock_for_verb(archive, to_output ? LockKind::shared : LockKind::exclusive, true, &lock);
    PublishFile published;
    EngineRequest request;
    request.archive = archive.c_str();
    request.record = record.c_str();
    request.output_beside = destination.c_str();
    request.output = &published;
    request.copy_when_intact = to_output;
    request.progress = progress_reporter();
    struct stat status;
    if (stat(target.c_str(), &status) == 0)
        request.output_attributes = attributes_of(status);
    EngineReport report;
    ProgressRun progress(0);
    const RecordRepairResult result = check_against_record(request, &report);
    const RepairSummary& s = report.summary;
    if (int changed = report_changed(archive, result, s, true); changed != 0)
        return changed;
    if (result != RECORD_REPAIR_WHOLE && result != RECORD_REPAIR_PARTIAL)
        return report_engine_failure(result, s);

    std::string problem;
    if (result == RECORD_REPAIR_PARTIAL) {
        print_archive_damage(archive, s);
        if (!to_output) {
            published.discard();
            std::printf("cannot restore it whole: %llu sectors (%llu bytes) stay damaged; nothing written "
                        "('repair -o OUTPUT' writes the partly repaired archive)\n",
                        static_cast<unsigned long long>(s.unrepaired_sectors),
                        static_cast<unsigned long long>(s.unrepaired_bytes));
            return 3;
        }
        if (problem = publish_output(&published, "rename the repaired archive to"); !problem.empty())
            return fail(problem, 2);
        std::printf("partly repaired into %s: %llu sectors (%llu bytes) stay damaged; "
                    "ulvar's own error correction may restore them on extraction\n",
                    printable(output).c_str(), static_cast<unsigned long long>(s.unrepaired_sectors),
                    static_cast<unsigned long long>(s.unrepaired_bytes));
        return 3;
    }

    if (s.archive_intact) {
        if (to_output) {
            if (problem = publish_output(&published, "rename the copy to"); !problem.empty())
                return fail(problem, 2);
            std::printf("%s: intact; copied to %s\n", printable(archive).c_str(), printable(output).c_str());
        } else if (!report.record_damaged) {
            std::printf("%s: intact; nothing to repair\n", printable(archive).c_str());
        } else {
            std::printf("%s: intact\n", printable(archive).c_str());
        }
        return rewrite_damaged_record(archive, record, report);
    }

    print_archive_damage(archive, s);
    if (to_output) {
        if (problem = publish_output(&published, "rename the repaired archive to"); !problem.empty())
            return fail(problem, 2);
        std::printf("repaired into %s: every byte restored (archive hash verified)\n", printable(output).c_str());
    } else {
        KeptDamaged kept;
        if (!keep_damaged(target, &kept, &problem))
            return fail(problem, 2);
        // Locked before it takes the archive's name, so that a command
        // waiting for the archive waits on for this run.
        FileLock repaired_lock;
        (void)published.lock(&repaired_lock);
        if (problem = publish_output(&published, "rename the repaired archive to"); !problem.empty()) {
            if (published.failed_step() != PublishStep::directory)
                unkeep_damaged(target, kept);
            return fail(problem, 2);
        }
        std::printf("repaired %s: every byte restored (archive hash verified); the damaged file is kept as %s\n",
                    printable(archive).c_str(), printable(kept.name).c_str());
    }
    return rewrite_damaged_record(to_output ? output : archive, record, report);
}
