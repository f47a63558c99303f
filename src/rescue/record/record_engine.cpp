#include "rescue/record/record_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "archive/archive_index.h"
#include "codec/crc32.h"
#include "rescue/record/record_build.h"
#include "rescue/record/record_locate.h"
#include "rescue/record/record_structure.h"
#include "rescue/record/record_rows.h"
#include "rescue/record/record_stripes.h"
#include "rescue/record/row_decode.h"
#include "util/byte_order.h"
#include "util/printable.h"
#include "util/rescue_file.h"
#include "util/thread_pool.h"

namespace {

struct FrameState {
    uint32_t present = 0;  // payload bytes read
    bool verified = false;
    bool intact = false;  // verified, whole, and its payload has the CRC
    uint32_t crc = 0;
};

struct Sides {
    Fd archive;
    uint64_t archive_length = 0;  // as found
    Fd record;
    LocatedRecord located;
    ArchiveStructure structure;  // version 2 and 3, when its section checks out
    bool has_structure = false;
    const char* archive_name = nullptr;
    const char* record_name = nullptr;
    ProgressReporter progress;
};

// Reads the frames of the group's rows for every record layer, placed by the
// frame map, and says which of them check out.
bool read_frames(const Sides& sides, RowGroup* group, std::vector<FrameState>* states,
                 std::atomic<uint64_t>* damaged, int* error_number)
{
    const RecordGeometry& g = *group->geometry;
    const FrameMap& map = sides.located.map;
    const uint64_t f = g.slot_size();
    states->assign(static_cast<std::size_t>(g.record_layers()) * group->capacity, FrameState{});
    FirstError failure;
    parallel_for(static_cast<std::size_t>(g.record_layers()), [&](uint64_t task) {
        const int q = static_cast<int>(task);
        uint32_t row = 0;
        while (row < group->rows) {
            const uint64_t frame = static_cast<uint64_t>(q) * g.rows + group->first_row + row;
            const uint64_t slot = frame_slot(g, frame);
            uint32_t run = 1;
            while (row + run < group->rows && frame_slot(g, frame + run) == slot + run)
                ++run;
            const uint64_t found = map.run_from(slot, run);
            uint8_t* out = group->frame(q, row);
            uint64_t got = 0;
            if (found > 0) {
                run = static_cast<uint32_t>(found);
                const uint64_t offset = static_cast<uint64_t>(map.offset_of(slot));
                const uint64_t wanted = std::min<uint64_t>(run * f, sides.located.file_length - offset);
                const int64_t read = read_up_to_at(sides.record.get(), out, wanted, offset);
                if (read < 0) {
                    failure.set(errno);
                    return;
                }
                got = static_cast<uint64_t>(read);
            }
            std::memset(out + got, 0, run * f - got);
            for (uint32_t i = 0; i < run; ++i) {
                FrameState& state = (*states)[static_cast<std::size_t>(q) * group->capacity + row + i];
                const uint64_t start = i * f;
                const uint64_t have = got > start ? std::min<uint64_t>(got - start, f) : 0;
                state.present = have > RECORD_FRAME_HEADER ? static_cast<uint32_t>(have - RECORD_FRAME_HEADER) : 0;
                FrameHeader header;
                const uint8_t* bytes = group->frame(q, row + i);
                state.verified = have >= RECORD_FRAME_HEADER && decode_frame_header(bytes, &header) &&
                                 header.record_id == sides.located.header.record_id &&
                                 header.slot == slot + i && header.payload_length == g.sector;
                state.crc = state.verified ? header.payload_crc : 0;
                state.intact = state.verified && state.present == g.sector &&
                               crc32_compute(bytes + RECORD_FRAME_HEADER, g.sector) == state.crc;
                if (!state.intact)
                    damaged->fetch_add(1);
            }
            row += run;
        }
    });
    *error_number = failure.value.load();
    return *error_number == 0;
}

struct Counts {
    std::atomic<uint64_t> damaged{0};
    std::atomic<uint64_t> unrepaired{0};
    std::atomic<uint64_t> unrepaired_bytes{0};
    std::atomic<uint64_t> matched{0};  // sectors that checked out as found
    std::atomic<uint64_t> damaged_frames{0};
};

// Which file a failed engine run could not read or write.
enum class Failed { archive, record, output };

// Reads the archive group by group against the record and repairs what
// the checksums show damaged. Rows whose every sector checks out are left as
// they are (a decode could change only sectors that fail their checks);
// only the others have their remainders taken and are decoded. With an
// output, the archive has been copied to it beforehand and is read back
// from there, and only the data sectors the decode changed are written.
class Repairer {
public:
    // read_fd holds the archive's first read_length bytes (the archive
    // itself, or its copy in the output).
    // known_leaves (may be empty): the leaf digests of the archive as read
    // before, from the same bytes; a leaf the decode leaves unchanged is
    // taken from there instead of being hashed again.
    // known_crcs (may be empty): the CRC of every data sector of those
    // bytes (hash_archive's sector_crcs); with them, a group whose sectors
    // all check out is not read again.
    Repairer(Sides& sides, int read_fd, uint64_t read_length, int output_fd,
             const std::vector<uint8_t>& known_leaves, const std::vector<uint32_t>& known_crcs)
        : sides_(sides), g_(sides.located.header.geometry), read_fd_(read_fd), read_length_(read_length),
          output_fd_(output_fd), known_leaves_(known_leaves), known_crcs_(known_crcs),
          matrix_(parity_matrix(g_)), group_(g_), tree_(g_)
    {
    }

    // false with errno and the file on a read or write failure.
    bool run(Counts* counts, uint8_t digest[32], int* error_number, Failed* failed);

private:
    bool read_data(int* error_number);
    void find_damaged_rows();
    void remainders();
    void decode_rows();
    bool sector_changed(int layer, uint32_t row);
    bool finish_group(Counts* counts, int* error_number);

    Sides& sides_;
    const RecordGeometry& g_;
    int read_fd_;
    uint64_t read_length_;
    int output_fd_;
    const std::vector<uint8_t>& known_leaves_;
    const std::vector<uint32_t>& known_crcs_;
    std::size_t leaves_before_ = 0;  // leaf digests of the groups before this one
    std::vector<uint8_t> matrix_;
    RowGroup group_;
    TreeHash tree_;
    std::vector<FrameState> frames_;
    std::vector<uint32_t> found_crc_;   // data layer l, row i at l * capacity + i
    std::vector<uint8_t> remainder_;    // row i, parity t at (i * m + t) * S
    std::vector<uint8_t> suspect_;      // row i, position p at i * n + p
    std::vector<uint8_t> leaves_;
    std::vector<uint32_t> damaged_rows_;  // rows of the group with a sector that fails its check
    // Row i's place in damaged_rows_, or -1; its data sectors as read, layer
    // l at (place * k + l) * S, to tell what the decode changed.
    std::vector<int64_t> damaged_place_;
    std::vector<uint8_t> as_read_;
};

bool Repairer::read_data(int* error_number)
{
    const uint32_t leaf_count = group_leaf_count(group_);
    found_crc_.assign(static_cast<std::size_t>(g_.data_layers) * group_.capacity, 0);
    FirstError failure;
    parallel_for(static_cast<std::size_t>(leaf_count) * g_.data_layers, [&](uint64_t task) {
        const uint32_t first = static_cast<uint32_t>(task / g_.data_layers) * g_.leaf_rows;
        const int layer = static_cast<int>(task % g_.data_layers);
        const uint32_t count = std::min<uint32_t>(g_.leaf_rows, group_.rows - first);
        if (read_layer_rows(read_fd_, read_length_, &group_, layer, first, count) < 0) {
            failure.set(errno);
            return;
        }
        for (uint32_t i = first; i < first + count; ++i)
            found_crc_[static_cast<std::size_t>(layer) * group_.capacity + i] =
                crc32_compute(group_.data_sector(layer, i), g_.sector);
    });
    *error_number = failure.value.load();
    return *error_number == 0;
}

void Repairer::find_damaged_rows()
{
    damaged_rows_.clear();
    damaged_place_.assign(group_.rows, -1);
    for (uint32_t i = 0; i < group_.rows; ++i) {
        bool damaged = false;
        for (int l = 0; l < g_.data_layers && !damaged; ++l)
            damaged = bytes_within(g_, l, group_.first_row + i, g_.archive_length) > 0 &&
                      found_crc_[static_cast<std::size_t>(l) * group_.capacity + i] !=
                          get_le32(group_.check_entry(l, i));
        for (int q = 0; q < g_.record_layers() && !damaged; ++q)
            damaged = !frames_[static_cast<std::size_t>(q) * group_.capacity + i].intact;
        if (damaged) {
            damaged_place_[i] = static_cast<int64_t>(damaged_rows_.size());
            damaged_rows_.push_back(i);
        }
    }
    const std::size_t k = static_cast<std::size_t>(g_.data_layers);
    as_read_.resize(damaged_rows_.size() * k * g_.sector);
    for (std::size_t place = 0; place < damaged_rows_.size(); ++place)
        for (std::size_t l = 0; l < k; ++l)
            std::memcpy(as_read_.data() + (place * k + l) * g_.sector,
                        group_.data_sector(static_cast<int>(l), damaged_rows_[place]), g_.sector);
}

bool Repairer::sector_changed(int layer, uint32_t row)
{
    const int64_t place = damaged_place_[row];
    return place >= 0 &&
           std::memcmp(group_.data_sector(layer, row),
                       as_read_.data() + (static_cast<std::size_t>(place) * g_.data_layers + layer) * g_.sector,
                       g_.sector) != 0;
}

void Repairer::remainders()
{
    const int m = g_.parity_layers;
    remainder_.resize(static_cast<std::size_t>(group_.capacity) * m * g_.sector);
    const uint32_t chunk = parity_chunk(g_);
    const uint32_t chunks = g_.sector / chunk;
    parallel_for(damaged_rows_.size() * chunks, [&](uint64_t task) {
        const uint32_t row = damaged_rows_[task / chunks];
        const uint32_t begin = static_cast<uint32_t>(task % chunks) * chunk;
        std::vector<uint8_t*> out(m);
        for (int t = 0; t < m; ++t) {
            out[t] = remainder_.data() + (static_cast<std::size_t>(row) * m + t) * g_.sector;
            std::memcpy(out[t] + begin, group_.record_sector(g_.check_layers + t, row) + begin, chunk);
        }
        row_parity(&group_, matrix_, row, begin, begin + chunk, out.data());
    });
}

void Repairer::decode_rows()
{
    const int n = g_.codeword_length();
    const int m = g_.parity_layers;
    suspect_.assign(static_cast<std::size_t>(group_.capacity) * n, 0);
    const uint64_t limit = std::min(sides_.archive_length, g_.archive_length);
    parallel_for(damaged_rows_.size(), [&](uint64_t task) {
        const uint32_t row = damaged_rows_[task];
        const uint64_t absolute = group_.first_row + row;
        RowInput input{};
        for (int p = 0; p < n; ++p) {
            if (p < g_.data_layers) {
                const uint32_t inside = bytes_within(g_, p, absolute, g_.archive_length);
                input.known[p] = inside == 0;
                input.present[p] = sides_.archive_length >= g_.archive_length
                                       ? g_.sector
                                       : bytes_within(g_, p, absolute, limit);
            } else {
                const FrameState& f = frames_[static_cast<std::size_t>(p - g_.data_layers) * group_.capacity + row];
                input.present[p] = f.present;
                input.frame_verified[p] = f.verified;
                input.frame_crc[p] = f.crc;
            }
        }
        std::vector<uint8_t*> rem(m);
        for (int t = 0; t < m; ++t)
            rem[t] = remainder_.data() + (static_cast<std::size_t>(row) * m + t) * g_.sector;
        RowResult result{};
        decode_row(&group_, row, input, rem.data(), matrix_, &result);
        for (int p = 0; p < n; ++p)
            suspect_[static_cast<std::size_t>(row) * n + p] = result.suspect[p];
    });
}

bool Repairer::finish_group(Counts* counts, int* error_number)
{
    const int n = g_.codeword_length();
    const uint32_t leaf_count = group_leaf_count(group_);
    leaves_.resize(static_cast<std::size_t>(leaf_count) * g_.data_layers * 32);
    FirstError failure;
    parallel_for(static_cast<std::size_t>(leaf_count) * g_.data_layers, [&](uint64_t task) {
        const uint32_t leaf = static_cast<uint32_t>(task / g_.data_layers);
        const uint32_t first = leaf * g_.leaf_rows;
        const int layer = static_cast<int>(task % g_.data_layers);
        const uint32_t count = std::min<uint32_t>(g_.leaf_rows, group_.rows - first);
        for (uint32_t i = first; i < first + count; ++i) {
            const uint64_t absolute = group_.first_row + i;
            const uint32_t inside = bytes_within(g_, layer, absolute, g_.archive_length);
            if (inside == 0)
                continue;
            const uint32_t stored = get_le32(group_.check_entry(layer, i));
            const bool missing = sides_.archive_length < sector_offset(g_, layer, absolute) + inside;
            if (found_crc_[static_cast<std::size_t>(layer) * group_.capacity + i] != stored || missing)
                counts->damaged.fetch_add(1);
            else
                counts->matched.fetch_add(1);
            if (suspect_[static_cast<std::size_t>(i) * n + layer]) {
                counts->unrepaired.fetch_add(1);
                counts->unrepaired_bytes.fetch_add(inside);
            }
        }
        // The changed sectors, consecutive ones in one write (a layer's rows
        // are consecutive in the archive).
        bool changed = false;
        for (uint32_t i = first; i < first + count;) {
            if (!sector_changed(layer, i)) {
                ++i;
                continue;
            }
            changed = true;
            if (output_fd_ < 0)
                break;
            uint32_t end = i + 1;
            while (end < first + count && sector_changed(layer, end))
                ++end;
            uint64_t length = 0;
            for (uint32_t r = i; r < end; ++r)
                length += bytes_within(g_, layer, group_.first_row + r, g_.archive_length);
            if (!write_all_at(output_fd_, group_.data_sector(layer, i), length,
                          sector_offset(g_, layer, group_.first_row + i))) {
                failure.set(errno);
                return;
            }
            i = end;
        }
        const std::size_t known = (leaves_before_ + task) * 32;
        if (!changed && known + 32 <= known_leaves_.size())
            std::memcpy(leaves_.data() + task * 32, known_leaves_.data() + known, 32);
        else
            leaf_digest(&group_, leaf, layer, leaves_.data() + task * 32);
    });
    tree_.add(leaves_.data(), leaves_.size());
    leaves_before_ += leaves_.size() / 32;
    *error_number = failure.value.load();
    return *error_number == 0;
}

bool Repairer::run(Counts* counts, uint8_t digest[32], int* error_number, Failed* failed)
{
    for (uint64_t first = 0; first < g_.rows; first += group_.capacity) {
        group_.select(first, static_cast<uint32_t>(std::min<uint64_t>(group_.capacity, g_.rows - first)));
        if (!read_frames(sides_, &group_, &frames_, &counts->damaged_frames, error_number)) {
            *failed = Failed::record;
            return false;
        }
        bool read = known_crcs_.empty();
        if (!read) {
            found_crc_.assign(static_cast<std::size_t>(g_.data_layers) * group_.capacity, 0);
            for (int l = 0; l < g_.data_layers; ++l)
                for (uint32_t i = 0; i < group_.rows; ++i)
                    found_crc_[static_cast<std::size_t>(l) * group_.capacity + i] =
                        known_crcs_[static_cast<uint64_t>(l) * g_.rows + first + i];
            find_damaged_rows();
            read = !damaged_rows_.empty();
        }
        if (read && !read_data(error_number)) {
            *failed = Failed::archive;
            return false;
        }
        find_damaged_rows();
        remainders();
        decode_rows();
        if (!finish_group(counts, error_number)) {
            *failed = Failed::output;
            return false;
        }
        report_fraction(sides_.progress, first + group_.rows, g_.rows);
    }
    tree_.finish(digest);
    return true;
}

// Reads every frame of the record and counts those that do not check out.
bool count_damaged_frames(const Sides& sides, uint64_t* damaged, int* error_number)
{
    const RecordGeometry& g = sides.located.header.geometry;
    RowGroup group(g);
    std::vector<FrameState> states;
    std::atomic<uint64_t> count{0};
    for (uint64_t first = 0; first < g.rows; first += group.capacity) {
        group.select(first, static_cast<uint32_t>(std::min<uint64_t>(group.capacity, g.rows - first)));
        if (!read_frames(sides, &group, &states, &count, error_number))
            return false;
        report_fraction(sides.progress, first + group.rows, g.rows);
    }
    *damaged = count.load();
    return true;
}

// Copies the first `length` bytes of the archive into the output in steps,
// until done or *stop; says how far it came and what failed, and tells
// progress (when not null) the bytes copied.
struct ArchiveCopy {
    uint64_t done = 0;
    int error = 0;  // errno, 0 when nothing failed
    bool write_failed = false;
};

void copy_archive(int from, PublishFile* to, uint64_t length, const std::atomic<bool>* stop,
                  const ProgressReporter* progress, ArchiveCopy* result)
{
    constexpr uint64_t STEP = uint64_t{64} << 20;
    for (uint64_t at = 0; at < length && !stop->load(); at += STEP) {
        const uint64_t want = std::min(STEP, length - at);
        const int64_t copied = copy_at(from, to->fd(), at, want, &result->write_failed);
        if (copied != static_cast<int64_t>(want)) {
            result->error = copied < 0 ? errno : EIO;  // short: the archive shrank
            return;
        }
        to->wrote(want);
        result->done = at + want;
        if (progress != nullptr)
            report_set(*progress, result->done);
    }
}

// The copy into the output on a thread of its own, started before the hash
// pass so that it costs no more time than a copy does; abandoned (and
// joined) when the output is not wanted after all, or on any way out.
struct BackgroundCopy {
    std::atomic<bool> stop{false};
    ArchiveCopy result;
    std::thread thread;

    void start(int from, PublishFile* to, uint64_t length)
    {
        thread = std::thread([this, from, to, length] { copy_archive(from, to, length, &stop, nullptr, &result); });
    }
    bool started() const { return thread.joinable(); }
    void finish()
    {
        if (thread.joinable())
            thread.join();
    }
    void abandon()
    {
        stop = true;
        finish();
    }
    ~BackgroundCopy() { abandon(); }
};

RecordRepairResult open_sides(const EngineRequest& request, Sides* sides, RepairSummary* s)
{
    uint64_t record_length = 0;
    sides->archive_name = request.archive;
    sides->record_name = request.record;
    sides->progress = request.progress;
    if (open_regular(request.archive, &sides->archive, &sides->archive_length, &s->problem) != OpenOutcome::ok ||
        open_regular(request.record, &sides->record, &record_length, &s->problem) != OpenOutcome::ok)
        return RECORD_REPAIR_IO_ERROR;
    int error = 0;
    switch (locate_record(sides->record.get(), record_length, &sides->located, &error)) {
    case LocateOutcome::ok: break;
    case LocateOutcome::read_error:
        s->problem = io_problem("read", request.record, error);
        return RECORD_REPAIR_IO_ERROR;
    case LocateOutcome::no_header:
        s->problem = printable(request.record) +
                     " is not a recovery record, or all copies of its header are damaged";
        return RECORD_REPAIR_UNUSABLE;
    }
    const RecordGeometry& g = sides->located.header.geometry;
    s->archive_length = g.archive_length;
    s->found_length = sides->archive_length;
    s->sector_size = g.sector;
    s->archive_sectors = g.data_sectors();
    s->record_sectors = g.slots();
    return RECORD_REPAIR_WHOLE;
}

// The repair of a record of stripes (record_stripes.h), into the output
// when there is one. false with s->problem on a read or write failure.
bool repair_with_stripes(Sides& sides, PublishFile& output, const std::vector<uint8_t>& leaves,
                         const std::vector<uint32_t>& crcs, Counts* counts, uint8_t digest[32], RepairSummary* s)
{
    StripeRepairInput input;
    input.archive_fd = sides.archive.get();
    input.archive_length = sides.archive_length;
    input.record_fd = sides.record.get();
    input.located = &sides.located;
    input.output_fd = output.fd();
    input.known_leaves = &leaves;
    input.known_crcs = &crcs;
    StripeCounts found;
    StripeFailure failed = StripeFailure::none;
    int error = 0;
    report_pass(sides.progress, sides.archive_length, sides.archive_name);
    if (!repair_stripes(input, &found, digest, &error, &failed)) {
        s->output_failed = failed == StripeFailure::output;
        s->problem = failed == StripeFailure::output ? io_problem("write", output.temp_path(), error)
                                                     : io_problem("read",
                                                                  failed == StripeFailure::record ? sides.record_name
                                                                                                  : sides.archive_name,
                                                                  error);
        return false;
    }
    counts->damaged = found.damaged;
    counts->unrepaired = found.unrepaired;
    counts->unrepaired_bytes = found.unrepaired_bytes;
    counts->matched = found.matched;
    counts->damaged_frames = found.damaged_frames;
    return true;
}

}  // namespace

std::string changed_problem(const char* archive, const ChangeFinding& change)
{
    const std::string where =
        change.appended ? "an entry header stands at offset " + std::to_string(change.changed_from) +
                              ", where the protected archive ended"
                        : "the entry header at offset " + std::to_string(change.changed_from) +
                              " is not the protected one";
    return printable(archive) + " has changed since it was protected (" + where + "): run 'ulvar-rescue protect " +
           printable(archive) + "' again";
}

std::string default_record_path(const char* archive)
{
    return std::string(archive) + ".parity";
}

PublishAttributes record_attributes(const char* archive)
{
    PublishAttributes attributes;
    attributes.mode = new_file_mode();
    struct stat status;
    if (stat(archive, &status) == 0) {
        attributes.mode &= status.st_mode & 0666;
        attributes.group = status.st_gid;
    }
    return attributes;
}

RecordRepairResult check_against_record(const EngineRequest& request, EngineReport* report)
{
    *report = EngineReport{};
    RepairSummary& s = report->summary;
    Sides sides;
    if (const RecordRepairResult opened = open_sides(request, &sides, &s); opened != RECORD_REPAIR_WHOLE)
        return opened;
    report->header = sides.located.header;
    const RecordGeometry& g = sides.located.header.geometry;

    uint64_t damaged_structure_slots = 0;
    if (version_has_structure(report->header.version) &&
        !read_structure(sides.record.get(), sides.located, &sides.structure, &sides.has_structure,
                        &damaged_structure_slots)) {
        s.problem = io_problem("read", request.record, errno);
        return RECORD_REPAIR_IO_ERROR;
    }
    // A change is refused with the damage seen before it.
    auto refuse_changed = [&]() -> RecordRepairResult {
        if (!damage_before_change(sides.archive.get(), sides.archive_length, sides.record.get(), sides.located,
                                  sides.structure, s.change.changed_from, &s.change.damaged_sectors,
                                  &s.change.judged_sectors)) {
            s.problem = io_problem("read", request.archive, errno);
            return RECORD_REPAIR_IO_ERROR;
        }
        s.problem = changed_problem(request.archive, s.change);
        return RECORD_REPAIR_STALE;
    };
    // Changed on purpose, told by the archive's entry headers (none: go on).
    auto refuse_if_changed = [&]() -> std::optional<RecordRepairResult> {
        if (!sides.has_structure)
            return std::nullopt;
        if (!find_change(sides.archive.get(), sides.archive_length, sides.structure, &s.change)) {
            s.problem = io_problem("read", request.archive, errno);
            return RECORD_REPAIR_IO_ERROR;
        }
        if (!s.change.changed || request.repair_changed)
            return std::nullopt;
        // Unconfirmed, the change waits for some sector to match the record.
        if (!s.change.confirmed)
            return std::nullopt;
        return refuse_changed();
    };
    if (sides.archive_length != g.archive_length)
        if (const std::optional<RecordRepairResult> refused = refuse_if_changed())
            return *refused;
    // Changed on purpose (an append): a valid archive of another length,
    // unless the record's structure has told the change already (its
    // entries may still be damaged where the scan does not look, and
    // salvage repairs the part the record covers).
    if (sides.archive_length != g.archive_length && !(s.change.changed && s.change.confirmed) &&
        archive_scans_whole(request.archive)) {
        s.change = ChangeFinding{};
        s.problem = printable(request.archive) + " has changed since it was protected (it is a valid archive of " +
                    std::to_string(sides.archive_length) + " bytes, the record is for " +
                    std::to_string(g.archive_length) + "): run 'ulvar-rescue protect " + printable(request.archive) +
                    "' again";
        return RECORD_REPAIR_STALE;
    }

    // Bytes missing from the archive can only come back from parity, one
    // sector per record sector at best: a record that claims more than its
    // own file could restore is refused before its sizes drive any loop.
    const uint64_t missing = g.archive_length > sides.archive_length ? g.archive_length - sides.archive_length : 0;
    const uint64_t restorable = sides.located.file_length / g.slot_size() * g.sector;
    if (missing > restorable) {
        s.problem = printable(request.archive) + " holds " + std::to_string(sides.archive_length) + " of the " +
                    std::to_string(g.archive_length) +
                    " bytes the record was made for: more is missing than the record can restore";
        return RECORD_REPAIR_UNUSABLE;
    }
    // A header whose geometry needs more record than its file holds is
    // refused before the archive is read.
    if (sides.located.file_length < least_usable_record_length(g)) {
        s.problem = printable(request.record) + " holds " + std::to_string(sides.located.file_length) +
                    " bytes, too few for the record its header describes (" + std::to_string(g.record_length()) +
                    " bytes): it cannot repair anything";
        return RECORD_REPAIR_UNUSABLE;
    }
    // The output starts as a copy of the archive as found (its recorded
    // length at most); a repair then writes only what it changed.
    PublishFile unused;
    PublishFile& output = request.output != nullptr ? *request.output : unused;
    // Only a result for the caller keeps the file; every other way out drops it.
    struct DropUnlessKept {
        PublishFile& file;
        bool keep = false;
        ~DropUnlessKept()
        {
            if (!keep)
                file.discard();
        }
    } drop{output};
    BackgroundCopy background;  // joined before the file is dropped
    const uint64_t copy_length = std::min(sides.archive_length, g.archive_length);
    // A failure to create it is told below, if the output is wanted.
    if (request.output_beside != nullptr && output.create(request.output_beside, request.output_attributes) == 0)
        background.start(sides.archive.get(), &output, copy_length);

    int error = 0;
    uint64_t damaged_frames = 0;
    std::vector<uint8_t> leaves;
    std::vector<uint32_t> crcs;
    if (sides.archive_length == g.archive_length) {
        uint8_t digest[32];
        report_pass(request.progress, sides.archive_length, request.archive);
        // A repair takes the sector checksums along, so that it need read
        // again only the groups that hold damage; so does any check of
        // stripes, whose decoding of damage otherwise reads every sector
        // again for its checksum.
        if (!hash_archive(sides.archive.get(), sides.archive_length, g, digest, &error, &leaves,
                          request.output_beside != nullptr || g.stripes ? &crcs : nullptr, request.progress)) {
            s.problem = io_problem("read", request.archive, error);
            return RECORD_REPAIR_IO_ERROR;
        }
        s.archive_intact = std::memcmp(digest, sides.located.header.archive_hash, 32) == 0;
        if (!s.archive_intact)
            if (const std::optional<RecordRepairResult> refused = refuse_if_changed())
                return *refused;
    }
    if (s.archive_intact) {
        report_pass(request.progress, sides.located.file_length, request.record);
        const bool counted = g.stripes ? count_stripe_frames(sides.record.get(), sides.located, &damaged_frames, &error)
                                       : count_damaged_frames(sides, &damaged_frames, &error);
        if (!counted) {
            s.problem = io_problem("read", request.record, error);
            return RECORD_REPAIR_IO_ERROR;
        }
    }

    if (request.output_beside == nullptr || (s.archive_intact && !request.copy_when_intact)) {
        background.abandon();
        output.discard();
    } else if (!background.started()) {
        if (const int created = output.create(request.output_beside, request.output_attributes); created != 0) {
            s.problem = create_problem(request.output_beside, created);
            s.output_failed = true;
            return RECORD_REPAIR_IO_ERROR;
        }
        report_pass(request.progress, copy_length, request.archive);
        copy_archive(sides.archive.get(), &output, copy_length, &background.stop, &request.progress,
                     &background.result);
    } else {
        background.finish();
    }
    if (const ArchiveCopy& c = background.result; c.error != 0) {
        s.problem = c.write_failed ? io_problem("write", output.temp_path(), c.error)
                                   : io_problem("read", request.archive, c.error);
        s.output_failed = c.write_failed;
        return RECORD_REPAIR_IO_ERROR;
    }

    Counts counts;
    uint8_t digest[32] = {};
    if (s.archive_intact) {
        counts.damaged_frames = damaged_frames;
    } else if (g.stripes) {
        if (!repair_with_stripes(sides, output, leaves, crcs, &counts, digest, &s))
            return RECORD_REPAIR_IO_ERROR;
    } else {
        const bool copied = output.fd() >= 0;
        Repairer repairer(sides, copied ? output.fd() : sides.archive.get(),
                          copied ? std::min(sides.archive_length, g.archive_length) : sides.archive_length,
                          output.fd(), leaves, crcs);
        Failed failed = Failed::archive;
        report_pass(request.progress, sides.archive_length, request.archive);
        if (!repairer.run(&counts, digest, &error, &failed)) {
            s.output_failed = failed == Failed::output;
            s.problem = failed == Failed::output ? io_problem("write", output.temp_path(), error)
                                                 : io_problem("read", failed == Failed::record ? request.record
                                                                                              : request.archive,
                                                              error);
            return RECORD_REPAIR_IO_ERROR;
        }
    }
    const bool whole = s.archive_intact || std::memcmp(digest, sides.located.header.archive_hash, 32) == 0;
    s.damaged_sectors = counts.damaged.load();
    s.unrepaired_sectors = whole ? 0 : counts.unrepaired.load();
    s.unrepaired_bytes = whole ? 0 : counts.unrepaired_bytes.load();
    s.damaged_record_sectors =
        counts.damaged_frames.load() + (3 - sides.located.valid_header_copies) + damaged_structure_slots;
    report->record_damaged = s.damaged_record_sectors > 0 || sides.located.file_length != g.record_length();
    report->record_file_length = sides.located.file_length;
    for (const FrameMap::Segment& segment : sides.located.map.segments)
        report->record_moved |= segment.displacement != 0;
    if (!report->record_moved && sides.located.file_length > g.record_length())
        report->record_trailing_bytes = sides.located.file_length - g.record_length();
    if (!whole && s.unrepaired_sectors == 0) {
        // Every sector checks out yet the hash differs: damage the sector
        // checksums cannot see. Count it as one unrepaired sector at least.
        s.unrepaired_sectors = 1;
        s.unrepaired_bytes = g.sector;
    }
    if (!whole && counts.matched.load() == 0) {
        s.problem = printable(request.record) + " does not fit " + printable(request.archive) +
                    ": no sector of the archive matches it (a record of another archive, or damage beyond repair)";
        return RECORD_REPAIR_UNUSABLE;
    }
    if (s.change.changed && !request.repair_changed)
        return refuse_changed();
    if (output.fd() >= 0) {
        if (ftruncate(output.fd(), static_cast<off_t>(g.archive_length)) != 0) {
            s.problem = io_problem("write", output.temp_path(), errno);
            s.output_failed = true;
            return RECORD_REPAIR_IO_ERROR;
        }
        drop.keep = true;
    }
    return whole ? RECORD_REPAIR_WHOLE : RECORD_REPAIR_PARTIAL;
}

RewriteOutcome rewrite_record(const char* archive, const char* record_path, const RecordHeader& header,
                              const ProgressReporter& progress, std::string* problem)
{
    Fd fd;
    uint64_t length = 0;
    if (open_regular(archive, &fd, &length, problem) != OpenOutcome::ok)
        return RewriteOutcome::io_error;
    const RecordGeometry& g = header.geometry;
    if (length != g.archive_length) {
        *problem = printable(archive) + " is not the archive the record was made for";
        return RewriteOutcome::not_recorded;
    }
    // A record of version 2 gets its structure section again, from the
    // archive now whole.
    std::vector<uint8_t> section;
    if (version_has_structure(header.version)) {
        ArchiveIndex index;
        uint64_t end_marker = 0;
        ArchiveStructure structure;
        std::string unused;
        if (!archive_scans_whole(archive) || scan_archive(archive, &index, &end_marker, &unused) != 0) {
            *problem = printable(archive) + " is not the archive the record was made for";
            return RewriteOutcome::not_recorded;
        }
        if (!structure_of_archive(fd.get(), index, end_marker, &structure)) {
            *problem = io_problem("read", archive, errno);
            return RewriteOutcome::io_error;
        }
        section = encode_structure(structure);
    }
    PublishFile out;
    if (const int created = out.create(record_path, record_attributes(archive)); created != 0) {
        *problem = create_problem(record_path, created);
        return RewriteOutcome::io_error;
    }
    RecordHeader rebuilt;
    BuildFailure failure;
    report_pass(progress, g.archive_length, record_path);
    if (!build_record(fd.get(), g, out.fd(), &rebuilt, &failure, section, progress)) {
        *problem = failure.on_archive ? io_problem("read", archive, failure.error_number)
                                      : io_problem("write", out.temp_path(), failure.error_number);
        return RewriteOutcome::io_error;
    }
    if (std::memcmp(rebuilt.archive_hash, header.archive_hash, 32) != 0 ||
        rebuilt.structure_crc != header.structure_crc || rebuilt.structure_length != header.structure_length) {
        *problem = printable(archive) + " does not have the recorded hash";
        return RewriteOutcome::not_recorded;
    }
    if (const int error = out.commit(); error != 0) {
        *problem = commit_problem(out, error);
        return RewriteOutcome::io_error;
    }
    return RewriteOutcome::rewritten;
}
