// ulvar-rescue protect [-p PERCENT] [-s SECTOR] [-o RECORD] ARCHIVE
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "rescue/record/record_build.h"
#include "rescue/record/record_engine.h"
#include "rescue/record/record_structure.h"
#include "rescue/verbs/verb_args.h"
#include "rescue/verbs/verbs.h"
#include "util/alloc.h"
#include "util/printable.h"
#include "util/progress.h"
#include "util/rescue_file.h"

namespace {

constexpr int DEFAULT_PERCENT = 10;

// Accepts digits only, where strtoul alone would also take signs and leading spaces. The cap of 9
// characters keeps the number at or below 999999999, which fits even a 32-bit unsigned long.
// *value is overwritten even when the range test then fails, so callers must not use it after
// false.
bool parse_number(const std::string& text, unsigned long min, unsigned long max, unsigned long* value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::strtoul(text.c_str(), nullptr, 10);
    return *value >= min && *value <= max;
}

}  // namespace

// Works in an order that leaves the record's name untouched until the end: arguments and file
// types are checked, the archive is locked, opened and scanned, its structure is encoded, the
// geometry is chosen, and the record is built in a temporary file that commit publishes. Status 1
// means bad usage, 2 a file problem or an archive that is too large, 3 an archive that failed the
// scan.
int rescue_protect(int argc, char** argv)
{
    VerbArgs args;
    if (!parse_verb_args(argc, argv, "pso", &args))
        return 1;
    // A sector of 0 is a placeholder; it is replaced by the -s value or by the default computed
    // further down.
    unsigned long percent = DEFAULT_PERCENT, sector = 0;
    if (args.has('p') && !parse_number(args.value('p'), 1, 100, &percent))
        return usage_error("protect: -p takes a whole number from 1 to 100");
    // The range test alone would let 1000 through, so the size is also checked by
    // sector_size_valid.
    if (args.has('s') && (!parse_number(args.value('s'), 512, 65536, &sector) || !sector_size_valid(sector)))
        return usage_error("protect: -s takes a power of two from 512 to 65536");
    const std::string& archive = args.archive;
    const std::string record = args.has('o') ? args.value('o') : default_record_path(archive.c_str());
    // An empty name can arrive as a separate empty argument after -o.
    if (record.empty())
        return usage_error("protect: -o needs a file name");
    if (int refused = refuse_special_file(archive); refused != 0)
        return refused;
    if (int refused = refuse_special_file(record); refused != 0)
        return refused;

    // Shared with other readers for the whole run: no writer changes the
    // archive between the scan and the last byte the record covers.
    FileLock lock;
    lock_for_verb(archive, LockKind::shared, true, &lock);
    Fd fd;
    uint64_t length = 0;
    std::string problem;
    // The length obtained here is the one used for the geometry and for the percentage printed at
    // the end.
    if (open_regular(archive.c_str(), &fd, &length, &problem) != OpenOutcome::ok)
        return fail(problem, 2);
    ProgressRun progress(length);
    progress_file(archive);
    // A damaged archive must not get a record that would make its damage
    // the reference; the scan says why it is refused.
    ArchiveIndex index;
    uint64_t end_marker = 0;
    // This inner problem hides the outer one. It may stay empty on failure, and then only the
    // closing "no record written" line is printed.
    if (std::string problem; scan_archive(archive.c_str(), &index, &end_marker, &problem) != 0) {
        if (!problem.empty())
            fail(problem, 3);
        return fail("no record written for " + printable(archive), 3);
    }
    ArchiveStructure structure;
    if (!structure_of_archive(fd.get(), index, end_marker, &structure))
        return fail(io_problem("read", archive, errno), 2);
    free_archive_index(&index);
    // Encoded before the geometry is chosen, because the section's size is an input to both the
    // default sector size and the layout.
    const std::vector<uint8_t> section = encode_structure(structure);
    if (length > RECORD_MAX_ARCHIVE)
        return fail(printable(archive) + " is too large for a recovery record", 2);

    // An explicit -s wins; otherwise the size follows the archive's length.
    if (!args.has('s'))
        sector = default_sector_size(length, static_cast<int>(percent), section.size(), true);
    const RecordGeometry g =
        choose_geometry(length, static_cast<uint32_t>(sector), static_cast<int>(percent), section.size(), true);
    PublishFile out;
    if (const int created = out.create(record, record_attributes(archive.c_str())); created != 0)
        return fail(create_problem(record, created), 2);
    RecordHeader header;
    BuildFailure failure;
    // failure.on_archive tells which side broke, so the message names either the archive being
    // read or the temporary file being written.
    if (!build_record(fd.get(), g, out.fd(), &header, &failure, section, progress_reporter()))
        return fail(failure.on_archive ? io_problem("read", archive, failure.error_number)
                                       : io_problem("write", out.temp_path(), failure.error_number),
                    2);
    // The success lines come after the commit, so they are not printed for a record that failed to
    // take its name.
    if (const int error = out.commit(); error != 0)
        return fail(commit_problem(out, error), 2);

    const unsigned long long stretch = repairable_stretch(g);
    // The percentage is the record's full length against the archive's: 1100 bytes for an archive
    // of 10000 prints as 11.0%.
    std::printf("%s: record %s written: %llu bytes (%s of %llu)\n", printable(archive).c_str(),
                printable(record).c_str(),
                static_cast<unsigned long long>(header.geometry.record_length()),
                percent_of(header.geometry.record_length(), length).c_str(), static_cast<unsigned long long>(length));
    std::printf("  %llu rows of %d data, %d checksum and %d parity sectors of %u bytes; "
                "repairs up to %llu lost bytes in one stretch\n",
                static_cast<unsigned long long>(g.rows), g.data_layers, g.check_layers, g.parity_layers,
                g.sector, stretch);
    return 0;
}
