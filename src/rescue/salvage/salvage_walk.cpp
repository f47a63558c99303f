#include "rescue/salvage/salvage_walk.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "archive/entry_coding.h"
#include "rescue/salvage/salvage_entry.h"
#include "rescue/salvage/salvage_header.h"
#include "rescue/salvage/salvage_header_fix.h"
#include "rescue/salvage/salvage_partial.h"
#include "rescue/salvage/salvage_report.h"
#include "rescue/salvage/salvage_scan.h"
#include "util/alloc.h"
#include "util/memory_budget.h"
#include "util/thread_pool.h"

namespace {

// An entry behind a sound header, met before its turn. The walk goes on
// past it at once (its extent is known whatever its data holds); a small
// file entry is restored meanwhile on some thread, whole in memory, and the
// rest are handled at their turn.
struct Pending {
    FoundEntry entry;
    HeaderCheck check = HeaderCheck::entry;
    TaskHandle task;            // set for a restore started ahead
    MemoryReservation reserved; // the memory of that restore
    RestoreResult result = RestoreResult::read_error;
    RestoredWhole restored;
    // A header corrected by a bit or two, taken ahead on the strength of the
    // first correction that makes it sound: at its turn, an entry that does
    // not restore sends the walk back to the damaged header, to go on from
    // there as it would have without looking ahead.
    bool corrected = false;
    FoundEntry damaged;
    HeaderBytes fix{};          // the correction
    uint64_t header_bytes = 0;  // of the correction
};

// Pending entries in file order, at most read_ahead_limit().
struct Walk {
    Walk() : ledger(memory_budget()), ahead(read_ahead_limit()) {}
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk()
    {
        for (const std::unique_ptr<Pending>& p : pending) {
            if (p->task)
                cancel_or_wait_task(p->task);
        }
    }

    SalvageSource* source = nullptr;
    SalvageOutput* output = nullptr;
    const WalkReporter* reporter = nullptr;
    SalvageTotals* totals = nullptr;
    uint64_t position = 0;  // where the next entry should start
    bool write_failed = false;
    std::string write_problem;
    MemoryLedger ledger;
    std::size_t ahead;
    std::deque<std::unique_ptr<Pending>> pending;
    uint64_t rollbacks = 0;  // times the walk went back to a corrected header
    uint64_t changed_from = UINT64_MAX;
    // Every stored byte below it has been decoded for a candidate the search
    // met and did not take. A candidate that begins there is not decoded
    // again over the same bytes: it counts only when what follows it shows
    // it to be a link of the chain of entries.
    uint64_t horizon = 0;
    const char* partial_dir = nullptr;  // --partial DIR, or null
};

bool failed(const Walk& walk)
{
    return walk.write_failed || walk.source->error != 0;
}

void tell_position(const Walk& walk, uint64_t offset)
{
    report_set(walk.reporter->progress, offset);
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

void emit_recovered(Walk& walk, const FoundEntry& entry, uint64_t data_bytes_corrected,
                    uint64_t header_bytes_corrected)
{
    if (!output_add(walk.output, entry.record, &walk.write_problem)) {
        walk.write_failed = true;
        return;
    }
    ++walk.totals->recovered;
    const bool since = entry.offset >= walk.changed_from;
    walk.totals->recovered_since += since ? 1 : 0;
    SalvageReport report{SalvageEvent::recovered};
    report.path = entry.record.path;
    report.corrected_bytes = header_bytes_corrected + data_bytes_corrected;
    report.since = since;
    salvage_tell(walk.reporter->report, report);
}

void emit_lost(Walk& walk, const FoundEntry& entry, const char* reason)
{
    ++walk.totals->lost;
    SalvageReport report{SalvageEvent::lost};
    report.path = entry.record.path;
    report.reason = reason;
    report.since = entry.offset >= walk.changed_from;
    salvage_tell(walk.reporter->report, report);
}

// A file entry whose data did not restore: reported lost, and with
// --partial, what can be proven of its content written beside the rest.
void emit_lost_data(Walk& walk, const FoundEntry& entry, RestoreResult result, const char* reason = nullptr)
{
    emit_lost(walk, entry, reason != nullptr ? reason : lost_reason(result));
    if (walk.partial_dir == nullptr || result != RestoreResult::beyond_repair ||
        (entry.record.flags & ENTRY_FLAG_DIR) != 0 || !stored_path_is_safe(entry.record.path))
        return;
    PartialFile partial;
    std::string problem;
    const PartialOutcome outcome = write_partial(walk.source, entry, walk.partial_dir, &partial, &problem);
    if (outcome == PartialOutcome::written) {
        SalvageReport report{SalvageEvent::partial};
        report.path = partial.path;
        report.lost = &partial.lost;
        salvage_tell(walk.reporter->report, report);
    } else if (outcome == PartialOutcome::failed && walk.source->error == 0) {
        SalvageReport report{SalvageEvent::partial_failed};
        report.reason = problem.c_str();
        salvage_tell(walk.reporter->report, report);
    }
}

// Restores the entry into the output (only judges it, with output false);
// a failed write stops the walk.
RestoreResult restore(Walk& walk, const FoundEntry& entry, bool output, RestoredEntry* restored)
{
    const RestoreResult result = restore_entry(walk.source, entry, output ? walk.output : nullptr, restored,
                                                walk.reporter->progress);
    if (result == RestoreResult::write_error) {
        walk.write_failed = true;
        walk.write_problem = restored->write_problem;
    }
    return result;
}

// Small candidates are restored whole in memory on the walk's own thread:
// a failed one then costs its bytes and no more (no thread, no window
// buffers), which matters where the search meets one every few hundred bytes.
constexpr uint64_t SMALL_CANDIDATE_BYTES = uint64_t{1} << 20;

// A candidate met by the search (or a correction of one): judged first by
// the bytes that can rule it out at once (probe_entry), restored only when
// they do not. *decoded_end is the end of the bytes decoded for it.
RestoreResult restore_candidate(Walk& walk, const FoundEntry& entry, bool output, RestoredEntry* restored,
                                uint64_t* decoded_end)
{
    *restored = RestoredEntry{};
    const EntryProbe probe = probe_entry(walk.source, entry);
    const uint64_t data_offset = entry.offset + ENTRY_HEADER_SIZE + entry.path_length;
    *decoded_end = data_offset + probe.examined;
    if (probe.verdict != RestoreResult::restored)
        return probe.verdict;
    *decoded_end = entry.offset + entry.length;
    if (entry.record.stored_size > SMALL_CANDIDATE_BYTES || !decodes_whole(entry.record))
        return restore(walk, entry, output, restored);
    RestoredWhole whole;
    const RestoreResult result = restore_entry_whole(*walk.source, entry, &whole);
    if (result == RestoreResult::read_error && walk.source->error == 0)
        walk.source->error = whole.read_error;
    if (result != RestoreResult::restored || !output)
        return result;
    if (!output_write_stored(walk.output, entry.record, 0, whole.stored.get(), entry.record.stored_size,
                             &walk.write_problem)) {
        walk.write_failed = true;
        return RestoreResult::write_error;
    }
    restored->corrected_bytes = whole.corrected_bytes;
    return result;
}

// A candidate of the search that was decoded and not taken.
void decoded_in_vain(Walk& walk, uint64_t decoded_end)
{
    walk.horizon = std::max(walk.horizon, decoded_end);
}

// Restores an entry and reports it either way; the walk goes on after it
// (the caller has moved it there).
void take_entry(Walk& walk, const FoundEntry& entry, HeaderCheck check,
                uint64_t header_bytes_corrected)
{
    if (check == HeaderCheck::unsafe_path) {
        emit_lost(walk, entry, "unsafe path");
        return;
    }
    RestoredEntry restored;
    const RestoreResult result = restore(walk, entry, true, &restored);
    if (result == RestoreResult::restored)
        emit_recovered(walk, entry, restored.corrected_bytes, header_bytes_corrected);
    else if (!failed(walk) && result != RestoreResult::read_error)
        emit_lost_data(walk, entry, result);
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
// searched: the header was met by the search, not where an entry should
// start; a file entry then needs bytes not yet decoded in vain.
// tried: a correction whose entry was already restored in vain (taken
// ahead), not restored again.
bool take_corrected(Walk& walk, const FoundEntry& damaged, bool searched = false,
                    const HeaderBytes* tried = nullptr)
{
    if (bytes_at(*walk.source, damaged.offset, ENTRY_HEADER_SIZE) < ENTRY_HEADER_SIZE)
        return false;
    for (const HeaderBytes& fix : header_corrections(damaged.raw)) {
        if (tried != nullptr && fix == *tried)
            continue;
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
            walk.position = entry.offset + entry.length;
            take_entry(walk, entry, check, header_bytes);
            return true;
        }
        if (searched && damaged.offset < walk.horizon)
            continue;
        RestoredEntry restored;
        uint64_t decoded_end = 0;
        const RestoreResult result =
            restore_candidate(walk, entry, check == HeaderCheck::entry, &restored, &decoded_end);
        if (failed(walk))
            return false;
        if (result != RestoreResult::restored) {
            if (searched)
                decoded_in_vain(walk, decoded_end);
            continue;
        }
        walk.position = entry.offset + entry.length;
        if (check == HeaderCheck::unsafe_path)
            emit_lost(walk, entry, "unsafe path");
        else
            emit_recovered(walk, entry, restored.corrected_bytes, header_bytes);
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
        walk.position = end;
        take_entry(walk, entry, HeaderCheck::entry, 0);
        return true;
    }
    // Inside bytes decoded in vain only a chain makes a candidate count, and
    // then it counts whatever its data holds: its verdict is all a restore
    // can add.
    const bool fresh = offset >= walk.horizon;
    if (!fresh && !followed_by_entry_or_end(walk.source, end))
        return false;
    RestoredEntry restored;
    uint64_t decoded_end = 0;
    const RestoreResult result = restore_candidate(walk, entry, true, &restored, &decoded_end);
    if (result == RestoreResult::read_error || failed(walk))
        return false;
    if (result == RestoreResult::restored) {
        walk.position = end;
        emit_recovered(walk, entry, restored.corrected_bytes, 0);
        return true;
    }
    if (fresh && !followed_by_entry_or_end(walk.source, end)) {
        decoded_in_vain(walk, decoded_end);
        return false;
    }
    walk.position = end;
    emit_lost_data(walk, entry, result);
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
    return take_corrected(walk, damaged, true);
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

bool restores_ahead(const FoundEntry& entry, HeaderCheck check)
{
    return check == HeaderCheck::entry && !is_dir(entry) && decodes_whole(entry.record);
}

// A correction taken ahead was not borne out: whatever was found past it is
// dropped, and the walk goes on from the damaged header as it does when it
// meets one in turn.
void roll_back(Walk& walk, const FoundEntry& damaged, const HeaderBytes& tried)
{
    for (const std::unique_ptr<Pending>& p : walk.pending) {
        if (p->task)
            cancel_or_wait_task(p->task);
    }
    walk.pending.clear();
    ++walk.rollbacks;
    walk.position = damaged.offset;
    if (!take_corrected(walk, damaged, false, &tried) && !failed(walk))
        resync(walk);
}

// Handles the entry at the front of the queue, at its turn: restored ahead,
// or now (a corrected header's entry too large, or not admitted, to go
// ahead), or taken as the walk takes any sound header.
void take_pending(Walk& walk)
{
    std::unique_ptr<Pending> p = std::move(walk.pending.front());
    walk.pending.pop_front();
    tell_position(walk, p->entry.offset);
    const FoundEntry& entry = p->entry;
    RestoreResult result;
    uint64_t corrected_bytes = 0;
    if (p->task) {
        wait_task(p->task);
        p->reserved.give_back();
        result = p->result;
        corrected_bytes = p->restored.corrected_bytes;
        if (result == RestoreResult::read_error && walk.source->error == 0)
            walk.source->error = p->restored.read_error;
        if (result == RestoreResult::restored &&
            !output_write_stored(walk.output, entry.record, 0, p->restored.stored.get(), entry.record.stored_size,
                                 &walk.write_problem))
            walk.write_failed = true;
    } else if (p->corrected) {
        RestoredEntry restored;
        result = restore(walk, entry, true, &restored);
        corrected_bytes = restored.corrected_bytes;
    } else {
        take_entry(walk, entry, p->check, 0);
        return;
    }
    if (failed(walk) || result == RestoreResult::read_error)
        return;
    if (result == RestoreResult::restored)
        emit_recovered(walk, entry, corrected_bytes, p->header_bytes);
    else if (p->corrected)
        roll_back(walk, p->damaged, p->fix);
    else
        emit_lost_data(walk, entry, result);
}

// Makes room in the queue; false when that sent the walk back (what the
// caller found is then no longer where the walk is).
bool make_room(Walk& walk)
{
    while (walk.pending.size() >= walk.ahead && !failed(walk)) {
        const uint64_t rollbacks = walk.rollbacks;
        take_pending(walk);
        if (walk.rollbacks != rollbacks)
            return false;
    }
    return true;
}

// Starts restoring the entry of a pending item on some thread, when the
// budget admits it.
bool start_restore(Walk& walk, Pending* p)
{
    p->reserved = MemoryReservation::try_take(walk.ledger, whole_decode_memory(p->entry.record));
    if (!p->reserved)
        return false;
    const SalvageSource* source = walk.source;
    p->task = start_task([p, source] { p->result = restore_entry_whole(*source, p->entry, &p->restored); });
    return true;
}

// Every pending entry, in order, until the walk fails.
void take_all_pending(Walk& walk)
{
    while (!walk.pending.empty() && !failed(walk))
        take_pending(walk);
}

// Queues the entry behind a sound header and moves the walk past it; a full
// queue first gives up its front.
void queue_entry(Walk& walk, const FoundEntry& entry, HeaderCheck check)
{
    if (!make_room(walk))
        return;
    walk.position = entry.offset + entry.length;
    auto p = std::make_unique<Pending>();
    p->entry = entry;
    p->check = check;
    if (restores_ahead(entry, check))
        start_restore(walk, p.get());
    walk.pending.push_back(std::move(p));
}

// Queues a damaged header under the first correction take_corrected would
// try, when that makes it the sound header of a file entry (restored ahead
// when small and the budget admits it, else in turn). True when the walk
// moved (queued, or sent back while making room); false: the header is for
// the walk to handle in turn.
bool queue_corrected(Walk& walk, const FoundEntry& damaged)
{
    if (bytes_at(*walk.source, damaged.offset, ENTRY_HEADER_SIZE) < ENTRY_HEADER_SIZE)
        return false;
    for (const HeaderBytes& fix : header_corrections(damaged.raw)) {
        auto p = std::make_unique<Pending>();
        const HeaderCheck check = check_header_bytes(walk.source, damaged.offset, fix.data(), &p->entry);
        if (failed(walk))
            return false;
        if (check != HeaderCheck::entry && check != HeaderCheck::unsafe_path)
            continue;
        if (check != HeaderCheck::entry || is_dir(p->entry))
            return false;
        if (!make_room(walk))
            return true;
        if (restores_ahead(p->entry, check))
            start_restore(walk, p.get());
        p->corrected = true;
        p->damaged = damaged;
        p->fix = fix;
        p->header_bytes = differing_header_bytes(fix.data(), damaged.raw);
        walk.position = p->entry.offset + p->entry.length;
        walk.pending.push_back(std::move(p));
        return true;
    }
    return false;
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

// Walks from the walk's position to the end of the source, or until a
// failure.
void walk_on(Walk& walk)
{
    while (!failed(walk) && walk.position < walk.source->size) {
        if (walk.pending.empty())
            tell_position(walk, walk.position);
        FoundEntry entry;
        const HeaderCheck check = check_header_at(walk.source, walk.position, &entry);
        if (failed(walk))
            break;
        if (check == HeaderCheck::end_marker && walk.position + 2 == walk.source->size)
            break;
        if (check == HeaderCheck::entry || check == HeaderCheck::unsafe_path) {
            queue_entry(walk, entry, check);
            continue;
        }
        if (check != HeaderCheck::truncated && queue_corrected(walk, entry))
            continue;
        const uint64_t rollbacks = walk.rollbacks;
        take_all_pending(walk);
        if (failed(walk))
            break;
        if (walk.rollbacks != rollbacks)
            continue;  // what was found here lay past a correction not borne out
        if (check == HeaderCheck::truncated) {
            // The header is sound, so everything after it is its data.
            emit_lost_data(walk, entry, RestoreResult::beyond_repair, "truncated");
            walk.position = walk.source->size;
        } else if (!take_corrected(walk, entry) && !failed(walk)) {
            resync(walk);
        }
    }
}

}  // namespace

WalkOutcome salvage_walk(SalvageSource* source, SalvageOutput* output, const WalkReporter& reporter,
                         SalvageTotals* totals, std::string* problem, uint64_t changed_from,
                         const char* partial_dir)
{
    *totals = SalvageTotals{};
    Walk walk;
    walk.changed_from = changed_from;
    walk.partial_dir = partial_dir;
    walk.source = source;
    walk.output = output;
    walk.reporter = &reporter;
    walk.totals = totals;
    read_archive_header_at_start(walk);
    for (;;) {
        walk_on(walk);
        // The last corrections taken ahead may still send the walk back.
        const uint64_t rollbacks = walk.rollbacks;
        take_all_pending(walk);
        if (failed(walk) || walk.rollbacks == rollbacks)
            break;
    }
    if (source->error != 0) {
        *problem = std::string("cannot read ") + source->name + ": " + std::strerror(source->error);
        return WalkOutcome::read_failed;
    }
    if (walk.write_failed) {
        *problem = walk.write_problem;
        return WalkOutcome::write_failed;
    }
    return WalkOutcome::done;
}
