/*
 * Prints the state of an archive and its record to stdout, and an engine failure to stderr,
 * turning the engine's result into the exit status.
 */
#include "rescue/verb_report.h"

#include <cstdio>

#include "util/alloc.h"
#include "util/printable.h"

namespace {

// %llu needs exactly this type, while uint64_t is unsigned long on some platforms.
unsigned long long ull(uint64_t v)
{
    return static_cast<unsigned long long>(v);
}

}  // namespace

void print_archive_damage(const std::string& archive, const RepairSummary& s)
{
    std::printf("%s: damaged: %llu of %llu sectors of %u bytes", printable(archive).c_str(), ull(s.damaged_sectors),
                ull(s.archive_sectors), s.sector_size);
    // The lengths are unsigned, so the smaller is subtracted from the larger: 900 found of 1000
    // prints 100 missing, and equal lengths print nothing.
    if (s.found_length < s.archive_length)
        std::printf(", %llu bytes missing at the end", ull(s.archive_length - s.found_length));
    else if (s.found_length > s.archive_length)
        std::printf(", %llu bytes too many at the end", ull(s.found_length - s.archive_length));
    std::printf("\n");
}

void print_record_state(const std::string& record, const EngineReport& report)
{
    const RepairSummary& s = report.summary;
    if (!report.record_damaged)
        std::printf("%s: intact\n", printable(record).c_str());
    else
        std::printf("%s: damaged: %llu of %llu sectors\n", printable(record).c_str(), ull(s.damaged_record_sectors),
                    ull(s.record_sectors));
}

int report_engine_failure(int result, const RepairSummary& s)
{
    std::fprintf(stderr, "%s: %s\n", program_name, s.problem.c_str());
    // An I/O error exits with 2, any other result with 3.
    return result == RECORD_REPAIR_IO_ERROR ? 2 : 3;
}
