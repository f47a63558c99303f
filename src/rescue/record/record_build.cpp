/*
 * Turns an archive into its recovery record, one group of rows at a time, and computes the archive
 * hash alone when no record is wanted. Within a group the order is fixed: data is read and its
 * CRCs are stored, parity is computed, and only then are the frames stamped, because a frame's CRC
 * covers the finished sector. Leaf digests pass from the parallel tasks through a flat buffer to
 * one TreeHash, fed on the calling thread in archive order. The header carries that hash, so its
 * copies and the structure section are written last.
 */
#include "rescue/record/record_build.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "codec/crc32.h"
#include "rescue/record/record_rows.h"
#include "rescue/record/record_stripes.h"
#include "util/byte_order.h"
#include "util/rescue_file.h"
#include "util/thread_pool.h"

namespace {

// Reads the group's data layers, stores their sectors' CRCs in the checksum
// sectors (when checks is true) and their leaves in `leaves` (leaf-major).
bool read_and_hash(int fd, uint64_t file_length, RowGroup* group, bool checks,
                   bool require_whole, std::vector<uint8_t>* leaves, int* error_number)
{
    const RecordGeometry& g = *group->geometry;
    const uint32_t leaf_count = group_leaf_count(*group);
    leaves->resize(static_cast<std::size_t>(leaf_count) * g.data_layers * 32);
    // Bytes of a checksum sector that no entry covers must be zero: the buffer is reused from
    // group to group, and leftovers would end up in the record.
    if (checks)
        for (int q = 0; q < g.check_layers; ++q)
            for (uint32_t i = 0; i < group->rows; ++i)
                std::memset(group->record_sector(q, i), 0, g.sector);
    FirstError failure;
    // One task per (leaf, layer), each writing its own 32 bytes, so no lock is needed. With 4 data
    // layers, task 9 is leaf 2, layer 1, and its digest starts at byte 288.
    parallel_for(static_cast<std::size_t>(leaf_count) * g.data_layers, [&](uint64_t task) {
        const uint32_t leaf = static_cast<uint32_t>(task / g.data_layers);
        const int layer = static_cast<int>(task % g.data_layers);
        const uint32_t first = leaf * g.leaf_rows;
        // The last leaf of a group may be short: with 100 rows and leaves of 64, leaf 1 starts at
        // row 64 and has 36 rows.
        const uint32_t count = first + g.leaf_rows < group->rows ? g.leaf_rows : group->rows - first;
        const int64_t missing = read_layer_rows(fd, file_length, group, layer, first, count);
        // A negative result is a read error with its errno; a positive one means that bytes were
        // missing, which is an error (EIO) only when the caller needs the archive whole.
        if (missing < 0 || (require_whole && missing > 0)) {
            failure.set(missing < 0 ? errno : EIO);
            return;
        }
        if (checks)
            for (uint32_t i = first; i < first + count; ++i)
                put_le32(group->check_entry(layer, i), crc32_compute(group->data_sector(layer, i), g.sector));
        leaf_digest(group, leaf, layer, leaves->data() + task * 32);
    });
    *error_number = failure.value.load();
    return *error_number == 0;
}

// Computes the parity sectors of every row, splitting each row into chunks so that threads can
// share it. With sectors of 4096 bytes and chunks of 1024, task 9 handles bytes 1024 to 2047 of
// row 2.
void encode_parity(RowGroup* group, const std::vector<uint8_t>& matrix)
{
    const RecordGeometry& g = *group->geometry;
    const uint32_t chunk = parity_chunk(g);
    const uint32_t chunks = g.sector / chunk;
    parallel_for(static_cast<std::size_t>(group->rows) * chunks, [&](uint64_t task) {
        const uint32_t row = static_cast<uint32_t>(task / chunks);
        const uint32_t begin = static_cast<uint32_t>(task % chunks) * chunk;
        std::vector<uint8_t*> out(g.parity_layers);
        for (int t = 0; t < g.parity_layers; ++t) {
            out[t] = group->record_sector(g.check_layers + t, row);
            // row_parity adds to what the output already holds (the repair starts it from the
            // stored parity instead), so a fresh encoding has to start from zero.
            std::memset(out[t] + begin, 0, chunk);
        }
        row_parity(group, matrix, row, begin, begin + chunk, out.data());
    });
}

// Stamps each sector of the group with the record's id, its slot and its CRC. Any change to a
// sector after this would make its frame fail the check when it is read.
void frame_headers(RowGroup* group, uint64_t record_id)
{
    const RecordGeometry& g = *group->geometry;
    parallel_for(static_cast<std::size_t>(g.record_layers()) * group->rows, [&](uint64_t task) {
        const int q = static_cast<int>(task / group->rows);
        const uint32_t row = static_cast<uint32_t>(task % group->rows);
        FrameHeader frame;
        frame.record_id = record_id;
        // Frames are numbered layer by layer over the whole record, not within the group: with
        // 1000 rows, layer 2 of a group starting at row 256 has row 5 at frame 2261.
        frame.slot = frame_slot(g, static_cast<uint64_t>(q) * g.rows + group->first_row + row);
        frame.payload_length = g.sector;
        frame.payload_crc = crc32_compute(group->record_sector(q, row), g.sector);
        encode_frame_header(frame, group->frame(q, row));
    });
}

// Writes the group's frames: record layer q's rows are consecutive slots,
// split only where the middle header copy sits between them.
bool write_frames(int record_fd, RowGroup* group)
{
    const RecordGeometry& g = *group->geometry;
    const uint64_t f = g.slot_size();
    for (int q = 0; q < g.record_layers(); ++q) {
        uint32_t row = 0;
        while (row < group->rows) {
            const uint64_t frame = static_cast<uint64_t>(q) * g.rows + group->first_row + row;
            const uint64_t slot = frame_slot(g, frame);
            uint32_t run = 1;
            // Extends the run while slots stay consecutive. Frames that map to slots 11, 12 and 14
            // take two writes, one of two slots and one of a single slot.
            while (row + run < group->rows && frame_slot(g, frame + run) == slot + run)
                ++run;
            if (!write_all_at(record_fd, group->frame(q, row), run * f, slot * f))
                return false;
            row += run;
        }
    }
    return true;
}

bool write_headers(int record_fd, const RecordHeader& header)
{
    const RecordGeometry& g = header.geometry;
    std::vector<uint8_t> slot(g.slot_size(), 0);
    encode_header(header, slot.data() + RECORD_FRAME_HEADER);
    // The payload is the same in every copy, but the frame header names the slot it lies in, so it
    // is encoded anew for each.
    for (int copy = 0; copy < 3; ++copy) {
        FrameHeader frame;
        frame.record_id = header.record_id;
        frame.slot = header_slot(g, copy);
        frame.payload_length = g.sector;
        frame.payload_crc = crc32_compute(slot.data() + RECORD_FRAME_HEADER, g.sector);
        encode_frame_header(frame, slot.data());
        if (!write_all_at(record_fd, slot.data(), slot.size(), frame.slot * g.slot_size()))
            return false;
    }
    return true;
}

// Both copies of the structure section, in frames after the last header copy.
bool write_structure(int record_fd, const RecordHeader& header, std::span<const uint8_t> structure)
{
    const RecordGeometry& g = header.geometry;
    std::vector<uint8_t> slot(g.slot_size());
    // Without a structure section this is 0 and nothing is written. Otherwise the slots must have
    // been counted from this same structure, or the subtraction of the offset from its size below
    // could wrap.
    const uint64_t per_copy = g.structure_slots / RECORD_STRUCTURE_COPIES;
    for (uint64_t i = 0; i < per_copy; ++i) {
        // The last piece may not fill its sector, and the rest must be zero rather than bytes of
        // the piece before: 5000 bytes in sectors of 4096 leave 904 for the second slot.
        std::memset(slot.data(), 0, slot.size());
        const uint64_t at = i * g.sector;
        std::memcpy(slot.data() + RECORD_FRAME_HEADER, structure.data() + at,
                    std::min<uint64_t>(g.sector, structure.size() - at));
        for (int copy = 0; copy < RECORD_STRUCTURE_COPIES; ++copy) {
            FrameHeader frame;
            frame.record_id = header.record_id;
            frame.slot = structure_slot(g, copy, i);
            frame.payload_length = g.sector;
            frame.payload_crc = crc32_compute(slot.data() + RECORD_FRAME_HEADER, g.sector);
            encode_frame_header(frame, slot.data());
            if (!write_all_at(record_fd, slot.data(), slot.size(), frame.slot * g.slot_size()))
                return false;
        }
    }
    return true;
}

// The header copies and the structure section, once the frames are written.
bool finish_record(int record_fd, const RecordHeader& h, std::span<const uint8_t> structure, RecordHeader* header,
                   BuildFailure* failure)
{
    // The hash in h must be final by now. Setting the length last makes the file exactly as long
    // as the geometry says, whatever it held before.
    if (!write_headers(record_fd, h) || !write_structure(record_fd, h, structure) ||
        ftruncate(record_fd, static_cast<off_t>(h.geometry.record_length())) != 0) {
        *failure = BuildFailure{false, errno};
        return false;
    }
    *header = h;
    return true;
}

}  // namespace

// Groups go through two buffers: while one group's frames are written (on
// a thread of the pool), the next is read, hashed and encoded in the other.
bool build_record(int archive_fd, const RecordGeometry& g, int record_fd,
                  RecordHeader* header, BuildFailure* failure, std::span<const uint8_t> structure,
                  const ProgressReporter& progress)
{
    RecordHeader h;
    h.geometry = g;
    // The geometry may come from a finished record, as when one is rewritten, with its structure
    // slots already counted; they are counted again from the section given.
    h.geometry.structure_slots = 0;  // what the section below needs
    h.version = RECORD_VERSION_1;
    if (!structure.empty()) {
        h.version = g.stripes ? RECORD_VERSION_STRIPES : RECORD_VERSION;
        h.structure_length = structure.size();
        h.structure_crc = crc32_compute(structure.data(), structure.size());
        h.geometry.structure_slots =
            RECORD_STRUCTURE_COPIES * structure_slots_per_copy(structure.size(), g.sector);
    }
    // Every frame header carries this id, so it is needed before the first frame is written, when
    // the archive hash is not yet known.
    h.record_id = compute_record_id(h);
    if (g.stripes) {
        // Stripes always keep the structure section.
        int error = EINVAL;
        bool on_archive = false;
        // With an empty structure the stripes are never built, and the EINVAL set above is what
        // the caller gets.
        if (structure.empty() || !build_stripe_frames(archive_fd, h, record_fd, h.archive_hash, &error, &on_archive,
                                                      progress)) {
            *failure = BuildFailure{on_archive, error};
            return false;
        }
        return finish_record(record_fd, h, structure, header, failure);
    }
    const std::vector<uint8_t> matrix = parity_matrix(g);
    RowGroup buffers[2] = {RowGroup(g), RowGroup(g)};
    std::atomic<int> write_error{0};
    // Declared after the buffers and write_error, so it is destroyed before them: on an early
    // return the destructor waits for writes that still use them.
    struct Writes {
        TaskHandle pending[2];
        void wait(int b)
        {
            if (pending[b])
                wait_task(pending[b]);
            pending[b] = nullptr;
        }
        ~Writes()
        {
            wait(0);
            wait(1);
        }
    } writes;
    std::vector<uint8_t> leaves;
    TreeHash tree(g);
    int error = 0;
    int b = 0;
    for (uint64_t first = 0; first < g.rows; first += buffers[0].capacity, b ^= 1) {
        // The write started two groups ago may still be reading this buffer, so it has to end
        // before the buffer is filled again.
        writes.wait(b);
        if (const int e = write_error.load(); e != 0) {
            *failure = BuildFailure{false, e};
            return false;
        }
        RowGroup& group = buffers[b];
        const uint64_t left = g.rows - first;
        group.select(first, left < group.capacity ? static_cast<uint32_t>(left) : group.capacity);
        if (!read_and_hash(archive_fd, g.archive_length, &group, true, true, &leaves, &error)) {
            *failure = BuildFailure{true, error};
            return false;
        }
        tree.add(leaves.data(), leaves.size());
        encode_parity(&group, matrix);
        frame_headers(&group, h.record_id);
        // The reference is to an element of buffers, which outlives this turn of the loop. The
        // buffer must not be touched again until this task has been waited for.
        writes.pending[b] = start_task([&group, record_fd, &write_error] {
            if (!write_frames(record_fd, &group)) {
                int expected = 0;
                // Keeps only the first error, and never stores 0, which would read as success.
                write_error.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
            }
        });
        report_fraction(progress, first + group.rows, g.rows);
    }
    writes.wait(0);
    writes.wait(1);
    // Errors of the last writes show only here, after both waits; the check in the loop cannot see
    // them.
    if (const int e = write_error.load(); e != 0) {
        *failure = BuildFailure{false, e};
        return false;
    }
    tree.finish(h.archive_hash);
    return finish_record(record_fd, h, structure, header, failure);
}

// Every leaf is a contiguous stretch of the archive (rows of one layer), so
// the hash needs no row groups: one task per leaf reads and hashes it, and
// windows of many leaves keep every thread busy between the hand-overs of
// digests to the tree, which takes them in order.
bool hash_archive(int archive_fd, uint64_t file_length, const RecordGeometry& g,
                  uint8_t digest[32], int* error_number, std::vector<uint8_t>* all_leaves,
                  std::vector<uint32_t>* sector_crcs, const ProgressReporter& progress)
{
    if (all_leaves != nullptr)
        all_leaves->clear();
    if (sector_crcs != nullptr)
        sector_crcs->assign(static_cast<std::size_t>(g.data_layers) * g.rows, 0);
    constexpr uint64_t WINDOW_BYTES = uint64_t{256} << 20;
    const uint64_t k = static_cast<uint64_t>(g.data_layers);
    const uint64_t leaf_bytes = uint64_t{g.leaf_rows} * g.sector;
    // Leaf groups hashed per turn, at least one. With leaves of 1 MiB and 64 layers a leaf group
    // is 64 MiB, so a window holds 4.
    const uint64_t window = std::max<uint64_t>(1, WINDOW_BYTES / (leaf_bytes * k));
    const uint64_t limit = std::min(file_length, g.archive_length);
    std::vector<uint8_t> leaves;
    TreeHash tree(g);
    for (uint64_t first = 0; first < g.leaf_groups(); first += window) {
        const uint64_t count = std::min(window, g.leaf_groups() - first);
        leaves.resize(count * k * 32);
        // Items (leaf group, layer) in batches of at least BATCH_BYTES, so
        // that short leaves (few rows) do not cost a hand-off each.
        constexpr uint64_t BATCH_BYTES = uint64_t{256} << 10;
        const uint64_t clipped = std::min<uint64_t>(g.leaf_rows, g.rows) * g.sector;  // rows clip a leaf
        // With only 16 rows of 4096 bytes a leaf is 64 KiB and a batch takes 4 of them; leaves of
        // 256 KiB or more go one by one.
        const uint64_t batch = std::max<uint64_t>(1, BATCH_BYTES / clipped);
        FirstError failure;
        parallel_for((count * k + batch - 1) / batch, [&](uint64_t b) {
            for (uint64_t task = b * batch; task < std::min(count * k, (b + 1) * batch); ++task) {
                const int layer = static_cast<int>(task % k);
                const uint64_t row = (first + task / k) * g.leaf_rows;
                const uint64_t rows = std::min<uint64_t>(g.leaf_rows, g.rows - row);
                const uint64_t span = rows * g.sector;
                const uint64_t start = sector_offset(g, layer, row);
                thread_local std::vector<uint8_t> bytes;
                bytes.resize(span);
                // A leaf that starts past the end of the file, or of the recorded length, reads
                // nothing and stays zero.
                const uint64_t wanted = start < limit ? std::min(span, limit - start) : 0;
                const int64_t got = wanted > 0 ? read_up_to_at(archive_fd, bytes.data(), wanted, start) : 0;
                if (got < 0) {
                    failure.set(errno);
                    return;
                }
                // The buffer is kept by its thread from leaf to leaf, so whatever was not read
                // must be cleared, or an earlier leaf's bytes would be hashed.
                std::memset(bytes.data() + got, 0, span - static_cast<uint64_t>(got));
                if (sector_crcs != nullptr)
                    for (uint64_t r = 0; r < rows; ++r)
                        (*sector_crcs)[layer * g.rows + row + r] =
                            crc32_compute(bytes.data() + r * g.sector, g.sector);
                // The hash stops at the recorded length, not at the end of the file, while the
                // CRCs above cover whole padded sectors. For a leaf at 1048576 with 1500000 bytes
                // recorded and 1200000 found, 151424 bytes are read but 451424 hashed, the last
                // 300000 of them zero.
                const uint64_t inside = start < g.archive_length ? std::min(span, g.archive_length - start) : 0;
                sha256_compute(bytes.data(), inside, leaves.data() + task * 32);
            }
        });
        if (failure.value.load() != 0) {
            *error_number = failure.value.load();
            return false;
        }
        tree.add(leaves.data(), leaves.size());
        if (all_leaves != nullptr)
            all_leaves->insert(all_leaves->end(), leaves.begin(), leaves.end());
        report_fraction(progress, std::min(g.rows, (first + count) * g.leaf_rows), g.rows);
    }
    tree.finish(digest);
    return true;
}
