/*
 * Words the engine's findings for the verbs that check an archive against its record. Findings
 * about damage go to standard output, while failures go to standard error and come with the exit
 * status to return. A caller asks first whether the archive changed since its record was made,
 * then handles other failures, and only then prints the damage lines. Compound descriptions are
 * built by joining the parts that apply, so a part with nothing to say leaves no stray separator.
 */
#include "rescue/verbs/verb_report.h"

#include <cstdio>

#include "util/alloc.h"
#include "util/printable.h"

namespace {

// uint64_t is unsigned long on some platforms, and %llu needs exactly unsigned long long.
unsigned long long ull(uint64_t v)
{
    return static_cast<unsigned long long>(v);
}

}  // namespace

void print_archive_damage(const std::string& archive, const RepairSummary& s)
{
    std::printf("%s: damaged: %llu of %llu sectors of %u bytes", printable(archive).c_str(), ull(s.damaged_sectors),
                ull(s.archive_sectors), s.sector_size);
    // Comparing before subtracting keeps the unsigned difference from wrapping. A recorded length
    // of 10000 and a found length of 8976 print "1024 bytes missing at the end"; equal lengths add
    // nothing.
    if (s.found_length < s.archive_length)
        std::printf(", %llu bytes missing at the end", ull(s.archive_length - s.found_length));
    else if (s.found_length > s.archive_length)
        std::printf(", %llu bytes too many at the end", ull(s.found_length - s.archive_length));
    std::printf("\n");
}

// Returns an empty string when none of the cases applies. Damaged sectors take precedence over
// moved ones, so the "out of place" text appears only when no sector is damaged.
std::string record_damage(const EngineReport& report, const char* after_count)
{
    const RepairSummary& s = report.summary;
    const uint64_t expected = report.header.geometry.record_length();
    const uint64_t found = report.record_file_length;
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (s.damaged_record_sectors > 0)
        add(std::to_string(s.damaged_record_sectors) + " of " + std::to_string(s.record_sectors) + " sectors" +
            after_count);
    else if (report.record_moved)
        // Every sector checks out where it was found: bytes were inserted
        // or lost between sectors, not inside one.
        add("all " + std::to_string(s.record_sectors) + " sectors intact but out of place");
    // A plain length difference is mentioned only when there are no counted trailing bytes and no
    // damaged sectors. With 40000 bytes expected, 40005 found and neither of those, the text gets
    // "5 bytes too many"; with 3 damaged sectors it stays at the sector count.
    if (report.record_trailing_bytes > 0)
        add(std::to_string(report.record_trailing_bytes) + " bytes too many at the end");
    else if (s.damaged_record_sectors == 0 && found != expected)
        add(found > expected ? std::to_string(found - expected) + " bytes too many"
                             : std::to_string(expected - found) + " bytes missing");
    return text;
}

void print_record_state(const std::string& record, const EngineReport& report)
{
    if (!report.record_damaged)
        std::printf("%s: intact\n", printable(record).c_str());
    else
        std::printf("%s: damaged: %s\n", printable(record).c_str(), record_damage(report).c_str());
}

int report_engine_failure(RecordRepairResult result, const RepairSummary& s)
{
    std::fprintf(stderr, "%s: %s\n", program_name, s.problem.c_str());
    return result == RECORD_REPAIR_IO_ERROR ? 2 : 3;
}

// Must be asked before report_engine_failure, which would print just the problem. A stale result
// without a located change returns 0 here and is left to that function.
int report_changed(const std::string& archive, RecordRepairResult result, const RepairSummary& s,
                   bool for_repair)
{
    if (result != RECORD_REPAIR_STALE || !s.change.changed)
        return 0;
    std::fprintf(stderr, "%s: %s\n", program_name, s.problem.c_str());
    const ChangeFinding& c = s.change;
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    if (c.archive_header_damaged)
        add("its archive header does not check out");
    if (const std::size_t headers = c.damaged_headers.size(); headers > 0) {
        // Caps the list of offsets: with 11 damaged headers, eight offsets are printed, followed
        // by " and 3 more".
        constexpr std::size_t shown = 8;
        std::string part = std::to_string(headers) +
                           (headers == 1 ? " entry header does not check out (at offset "
                                         : " entry headers do not check out (at offsets ");
        for (std::size_t i = 0; i < headers && i < shown; ++i)
            part += (i > 0 ? ", " : "") + std::to_string(c.damaged_headers[i]);
        if (headers > shown)
            part += " and " + std::to_string(headers - shown) + " more";
        // The bracket opened in the wording above is closed here, after the optional "more" count.
        add(part + ")");
    }
    // The count is out of the sectors that were judged, not out of all the archive's sectors.
    if (c.damaged_sectors > 0)
        add(std::to_string(c.damaged_sectors) + " of " + std::to_string(c.judged_sectors) + " sectors of " +
            std::to_string(s.sector_size) + " bytes differ from the record");
    // Without findings before the change, this line is left out, but the status is still 3.
    if (!text.empty())
        std::fprintf(stderr, "%s: %s is also damaged before the change: %s\n", program_name,
                     printable(archive).c_str(), text.c_str());
    if (for_repair)
        std::fprintf(stderr,
                     "%s: nothing written; 'ulvar-rescue salvage %s OUTPUT' gives back every entry it can, "
                     "repairing with the record the part it covers\n",
                     program_name, printable(archive).c_str());
    return 3;
}

void print_record_kind(const std::string& archive, const std::string& record, const EngineReport& report)
{
    // Records of any other version print nothing. The notice is advice only and has no effect on
    // the exit status.
    if (report.header.version != RECORD_VERSION_1)
        return;
    std::printf("%s: a record of the old kind: it cannot tell a change of the same length from damage "
                "(protect again for one that can: ulvar-rescue protect %s)\n",
                printable(record).c_str(), printable(archive).c_str());
}
