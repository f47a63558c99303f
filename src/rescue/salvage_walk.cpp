#include "rescue/salvage_walk.h"

#include <cstring>

#include "rescue/salvage_entry.h"
#include "rescue/salvage_header.h"
#include "rescue/salvage_header_fix.h"
#include "rescue/salvage_report.h"
#include "rescue/salvage_scan.h"
#include "util/alloc.h"
#include "util/progress.h"

namespace {

struct Walk {
    SalvageSource* source = nullptr;
    SalvageOutput* output = nullptr;
    std::FILE* report = nullptr;
    SalvageTotals* totals = nullptr;
    uint64_t position = 0;  // where the next entry should start
    bool write_failed = false;
    std::string write_problem;
};

bool failed(const Walk& walk)
{
    return walk.write_failed || walk.source->error != 0;
}

const char* lost_reason(RestoreResult result)
{
    switch (result) {
    case RestoreResult::beyond_repair:
        return "data beyond repair";
    case RestoreResult::size_mismatch:
        return "content size differs from its header";
    case RestoreResult::sizes_disagree:
        return "header sizes do not match its coding";
    case RestoreResult::restored:
    case RestoreResult::read_error:
    case RestoreResult::write_error:
        break;
    }
    return "read error";
}

void emit_recovered(Walk& walk, const FoundEntry& entry, const RestoredEntry& restored,
                    uint64_t header_bytes_corrected)
{
    if (!output_add(walk.output, entry.record, &walk.write_problem)) {
        walk.write_failed = true;
        return;
    }
    ++walk.totals->recovered;
    report_recovered(walk.report, entry.record.path, header_bytes_corrected + restored.corrected_bytes);
}

void emit_lost(Walk& walk, const FoundEntry& entry, const char* reason)
{
    ++walk.totals->lost;
    report_lost(walk.report, entry.record.path, reason);
}

// Restores the entry into the output (only judges it, with output false);
// a failed write stops the walk.
RestoreResult restore(Walk& walk, const FoundEntry& entry, bool output, RestoredEntry* restored)
{
    const RestoreResult result = restore_entry(walk.source, entry, output ? walk.output : nullptr, restored);
    if (result == RestoreResult::write_error) {
        walk.write_failed = true;
        walk.write_problem = restored->write_problem;
    }
    return result;
}

// Restores an entry and reports it either way; the walk goes on after it.
void take_entry(Walk& walk, const FoundEntry& entry, HeaderCheck check,
                uint64_t header_bytes_corrected)
{
    walk.position = entry.offset + entry.length;
    if (check == HeaderCheck::unsafe_path) {
        emit_lost(walk, entry, "unsafe path");
        return;
    }
    RestoredEntry restored;
    const RestoreResult result = restore(walk, entry, true, &restored);
    if (result == RestoreResult::restored)
        emit_recovered(walk, entry, restored, header_bytes_corrected);
    else if (!failed(walk) && result != RestoreResult::read_error)
        emit_lost(walk, entry, lost_reason(result));
}

bool is_dir(const FoundEntry& entry)
{
    return (entry.record.flags & ENTRY_FLAG_DIR) != 0;
}

uint64_t differing_header_bytes(const uint8_t* a, const uint8_t* b)
{
    uint64_t count = 0;
    for (int i = 0; i < ENTRY_HEADER_SIZE; ++i)
        count += a[i] != b[i];
    return count;
}

// A header corrected by one or two bits, kept only when the entry bears it
// out. True when one was taken (restored, or kept out for its path).
bool take_corrected(Walk& walk, const FoundEntry& damaged)
{
    if (bytes_at(*walk.source, damaged.offset, ENTRY_HEADER_SIZE) < ENTRY_HEADER_SIZE)
        return false;
    for (const HeaderBytes& fix : header_corrections(damaged.raw)) {
        FoundEntry entry;
        const HeaderCheck check = check_header_bytes(walk.source, damaged.offset, fix.data(), &entry);
        if (failed(walk))
            return false;
        if (check != HeaderCheck::entry && check != HeaderCheck::unsafe_path)
            continue;
        const uint64_t header_bytes = differing_header_bytes(fix.data(), damaged.raw);
        if (is_dir(entry)) {
            if (!followed_by_entry_or_end(walk.source, entry.offset + entry.length))
                continue;
            take_entry(walk, entry, check, header_bytes);
            return true;
        }
        RestoredEntry restored;
        const RestoreResult result = restore(walk, entry, check == HeaderCheck::entry, &restored);
        if (failed(walk))
            return false;
        if (result != RestoreResult::restored)
            continue;
        walk.position = entry.offset + entry.length;
        if (check == HeaderCheck::unsafe_path)
            emit_lost(walk, entry, "unsafe path");
        else
            emit_recovered(walk, entry, restored, header_bytes);
        return true;
    }
    return false;
}

// A header met by the search, taken when its entry restores or is followed
// by what follows an entry.
bool take_found(Walk& walk, uint64_t offset)
{
    FoundEntry entry;
    if (check_header_at(walk.source, offset, &entry) != HeaderCheck::entry)
        return false;
    const uint64_t end = entry.offset + entry.length;
    if (is_dir(entry)) {
        if (!followed_by_entry_or_end(walk.source, end))
            return false;
        take_entry(walk, entry, HeaderCheck::entry, 0);
        return true;
    }
    RestoredEntry restored;
    const RestoreResult result = restore(walk, entry, true, &restored);
    if (result == RestoreResult::read_error || failed(walk))
        return false;
    if (result == RestoreResult::restored) {
        walk.position = end;
        emit_recovered(walk, entry, restored, 0);
        return true;
    }
    if (!followed_by_entry_or_end(walk.source, end))
        return false;
    walk.position = end;
    emit_lost(walk, entry, lost_reason(result));
    return true;
}

// A header met by the search whose CRC-32 fails by one or two bits, taken
// as one corrected in place would be.
bool take_corrected_at(Walk& walk, uint64_t offset)
{
    FoundEntry damaged;
    const HeaderCheck check = check_header_at(walk.source, offset, &damaged);
    if (check != HeaderCheck::invalid && check != HeaderCheck::end_marker)
        return false;
    return take_corrected(walk, damaged);
}

// Whether the header at offset is the first entry of an archive stored,
// byte for byte, inside the data of a lost entry: a sound archive header
// ends right before it. The walk never searches at offset 16, where the
// archive's own first entry follows its header.
bool starts_embedded_archive(Walk& walk, uint64_t offset)
{
    uint8_t header[ARCHIVE_HEADER_SIZE];
    uint32_t count = 0;
    return offset >= 16 + ARCHIVE_HEADER_SIZE &&
           read_source(walk.source, offset - ARCHIVE_HEADER_SIZE, header, sizeof header) &&
           parse_archive_header(header, &count);
}

// The end of that embedded archive: after its end marker, or where its
// chain of entries breaks off.
uint64_t end_of_embedded_archive(Walk& walk, uint64_t offset)
{
    for (;;) {
        FoundEntry entry;
        const HeaderCheck check = check_header_at(walk.source, offset, &entry);
        if (check == HeaderCheck::end_marker)
            return offset + 2;
        if (check != HeaderCheck::entry && check != HeaderCheck::unsafe_path)
            return offset;
        offset += entry.length;
    }
}

// Searches from the byte after the walk's position for the next entry. With
// none to the end of the file, every byte left is unexplained, except two
// zero bytes at the position: the end marker, with junk after it.
void resync(Walk& walk)
{
    const uint64_t from = walk.position;
    HeaderScan scan;
    header_scan_start(&scan, walk.source, from + 1);
    uint64_t offset = 0;
    while (header_scan_next(&scan, &offset)) {
        if (starts_embedded_archive(walk, offset)) {
            // Its entries are the content of the entry lost here, not ours.
            const uint64_t end = end_of_embedded_archive(walk, offset);
            header_scan_start(&scan, walk.source, end > offset ? end : offset + 1);
            continue;
        }
        if (take_found(walk, offset) || (!failed(walk) && take_corrected_at(walk, offset))) {
            walk.totals->skipped_bytes += offset - from;
            return;
        }
        if (failed(walk))
            return;
    }
    if (failed(walk))
        return;
    uint64_t left = walk.source->size - from;
    uint8_t marker[2];
    if (left >= 2 && read_source(walk.source, from, marker, 2) && marker[0] == 0 && marker[1] == 0)
        left -= 2;
    walk.totals->skipped_bytes += left;
    walk.position = walk.source->size;
}

void read_archive_header_at_start(Walk& walk)
{
    uint8_t header[ARCHIVE_HEADER_SIZE];
    const uint64_t present = bytes_at(*walk.source, 0, ARCHIVE_HEADER_SIZE);
    walk.position = present;
    if (present < ARCHIVE_HEADER_SIZE || !read_source(walk.source, 0, header, present))
        return;
    walk.totals->header_intact = parse_archive_header(header, &walk.totals->entry_count);
}

}  // namespace

int salvage_walk(SalvageSource* source, SalvageOutput* output, std::FILE* report,
                 SalvageTotals* totals)
{
    *totals = SalvageTotals{};
    Walk walk;
    walk.source = source;
    walk.output = output;
    walk.report = report;
    walk.totals = totals;
    read_archive_header_at_start(walk);
    while (!failed(walk) && walk.position < source->size) {
        progress_set(walk.position);
        FoundEntry entry;
        const HeaderCheck check = check_header_at(source, walk.position, &entry);
        if (failed(walk))
            break;
        if (check == HeaderCheck::end_marker && walk.position + 2 == source->size)
            break;
        if (check == HeaderCheck::entry || check == HeaderCheck::unsafe_path) {
            take_entry(walk, entry, check, 0);
        } else if (check == HeaderCheck::truncated) {
            // The header is sound, so everything after it is its data.
            emit_lost(walk, entry, "truncated");
            walk.position = source->size;
        } else if (!take_corrected(walk, entry) && !failed(walk)) {
            resync(walk);
        }
    }
    if (source->error != 0) {
        std::fflush(report);
        std::fprintf(stderr, "%s: cannot read %s: %s\n", program_name, source->name.c_str(),
                     std::strerror(source->error));
        return 2;
    }
    if (walk.write_failed) {
        std::fflush(report);
        std::fprintf(stderr, "%s: %s\n", program_name, walk.write_problem.c_str());
        return 2;
    }
    return 0;
}
