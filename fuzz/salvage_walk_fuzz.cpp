// Arbitrary bytes as a damaged archive, salvaged whole. Salvage may find
// anything or nothing, but every entry it writes must have passed the
// archive's own checks: the archive it writes tests clean, and it holds
// exactly the entries the walk counted as recovered.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/entry_filter.h"
#include "cli/fs_messages.h"
#include "fs/extract.h"
#include "fuzz_support.h"
#include "rescue/salvage/salvage_output.h"
#include "rescue/salvage/salvage_report.h"
#include "rescue/salvage/salvage_source.h"
#include "rescue/salvage/salvage_walk.h"

namespace {

// The events the walk tells, counted: one for each entry it counts.
struct Heard {
    uint64_t recovered = 0;
    uint64_t lost = 0;
};

void hear(void* context, const SalvageReport& report)
{
    Heard* heard = static_cast<Heard*>(context);
    if (report.event == SalvageEvent::recovered)
        ++heard->recovered;
    else if (report.event == SalvageEvent::lost)
        ++heard->lost;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    silence_program_output();
    const std::string damaged = bytes_as_file(data, size);
    const std::string rescued = fuzz_work_directory() + "/rescued.ulvr";
    unlink(rescued.c_str());

    SalvageSource source;
    std::string problem;
    if (!open_salvage_source(damaged.c_str(), &source, &problem))
        return 0;
    SalvageOutput output;
    if (!output_open(rescued.c_str(), &output, &problem))
        std::abort();
    SalvageTotals totals;
    Heard heard;
    WalkReporter reporter;
    reporter.report = SalvageReporter{&heard, hear};
    if (salvage_walk(&source, &output, reporter, &totals, &problem) != WalkOutcome::done)
        return 0;  // an I/O error: the output is discarded with its owner
    if (heard.recovered != totals.recovered || heard.lost != totals.lost)
        std::abort();  // an entry counted and not told, or told twice
    if (output.entries != totals.recovered)
        std::abort();
    if (totals.recovered == 0)
        return 0;
    if (!output_commit(&output, &problem))
        std::abort();
    EntryFilter everything;
    RunStatus run;
    extract_archive(rescued.c_str(), nullptr, OverwritePolicy::force, false, everything, fs_reporter(&run));
    if (run.status != 0)
        std::abort();  // something unproven was written
    return 0;
}
