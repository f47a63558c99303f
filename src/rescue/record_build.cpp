/*
 * Builds a recovery record from an archive, and hashes an archive in the same way without writing
 * one. Both jobs walk the rows in groups through one reused RowGroup: select a range, read and
 * hash its data layers, and feed the leaf digests to a TreeHash. Building then computes parity,
 * frames the sectors and writes them, in that order, because each step uses what the earlier ones
 * left in the group. The header copies and the structure section go out after the last group.
 */
#include "rescue/record_build.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "archive/format.h"
#include "codec/crc32.h"
#include "rescue/record_rows.h"
#include "rescue/rescue_file.h"
#include "util/thread_pool.h"
#include "util/progress.h"

namespace {

// Reads the group's data layers, stores their sectors' CRCs in the checksum
// sectors (when checks is true) and their leaves in `leaves` (leaf-major).
bool read_and_hash(int fd, uint64_t file_length, RowGroup* group, bool checks,
                   bool require_whole, std::vector<uint8_t>* leaves, int* error_number)
{
    const RecordGeometry& g = *group->geometry;
    const uint32_t leaf_count = group_leaf_count(*group);
    leaves->resize(static_cast<std::size_t>(leaf_count) * g.data_layers * 32);
    // The group's buffers are reused, so bytes that no checksum entry covers would otherwise carry
    // over from the previous group into this one's sectors. This has to finish before the tasks
    // below store their entries.
    if (checks)
        for (int q = 0; q < g.check_layers; ++q)
            for (uint32_t i = 0; i < group->rows; ++i)
                std::memset(group->record_sector(q, i), 0, g.sector);
    FirstError failure;
    parallel_for(static_cast<std::size_t>(leaf_count) * g.data_layers, [&](uint64_t task) {
        // Tasks run through all layers of one leaf before the next leaf. With 3 data layers and
        // 4-row leaves, task 7 is layer 1 of leaf 2, starting at row 8; in a group of 10 rows that
        // leaf holds only 2.
        const uint32_t leaf = static_cast<uint32_t>(task / g.data_layers);
        const int layer = static_cast<int>(task % g.data_layers);
        const uint32_t first = leaf * g.leaf_rows;
        const uint32_t count = first + g.leaf_rows < group->rows ? g.leaf_rows : group->rows - first;
        const int64_t missing = read_layer_rows(fd, file_length, group, layer, first, count);
        // A negative result is a failed read, with the cause in this thread's errno, so it must be
        // picked up here and not after the loop. A positive one means the file lacks some of the
        // rows, which fails only when the caller needs the whole archive.
        if (missing < 0 || (require_whole && missing > 0)) {
            failure.set(missing < 0 ? errno : EIO);
            return;
        }
        if (checks)
            for (uint32_t i = first; i < first + count; ++i)
                put_le32(group->check_entry(layer, i), crc32_compute(group->data_sector(layer, i), g.sector));
        // Each digest has its own 32 bytes, placed by task number, so the order in `leaves` does
        // not depend on which thread finishes first.
        leaf_digest(group, leaf, layer, leaves->data() + task * 32);
    });
    *error_number = failure.value.load();
    return *error_number == 0;
}

// Computes the parity sectors row by row, cutting each row into chunks so that threads can share
// it. With 4096-byte sectors and 1024-byte chunks, task 6 is row 1, bytes 2048 to 3071. The chunk
// size must divide the sector size, as a remainder would get no task.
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
            // Parity layers come after the checksum layers among the record layers. Only this
            // task's byte range is cleared, since other threads may already have filled the rest
            // of the sector.
            out[t] = group->record_sector(g.check_layers + t, row);
            std::memset(out[t] + begin, 0, chunk);
        }
        row_parity(group, matrix, row, begin, begin + chunk, out.data());
    });
}

// Gives every record sector of the group its frame header. The payload CRC is taken here, so
// checksums and parity must be final before this runs.
void frame_headers(RowGroup* group, uint64_t record_id)
{
    const RecordGeometry& g = *group->geometry;
    parallel_for(static_cast<std::size_t>(g.record_layers()) * group->rows, [&](uint64_t task) {
        const int q = static_cast<int>(task / group->rows);
        const uint32_t row = static_cast<uint32_t>(task % group->rows);
        FrameHeader frame;
        frame.record_id = record_id;
        // Frames are numbered layer by layer over the whole record, not within the group: with 100
        // rows, layer 2, first_row 10 and row 3 give frame 213, which frame_slot then turns into a
        // place in the file.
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
            // The run grows while slots stay consecutive. If 8 rows have a gap after the third,
            // they go out as one write of 3 frames and one of 5. This relies on a layer's frames
            // lying next to each other in memory.
            while (row + run < group->rows && frame_slot(g, frame + run) == slot + run)
                ++run;
            if (!write_at(record_fd, group->frame(q, row), run * f, slot * f))
                return false;
            row += run;
        }
    }
    return true;
}

// Writes three copies of the header, zero-padded to a full sector. The payload is the same in
// each, but the frame header names its own slot and so is encoded again for every copy.
bool write_headers(int record_fd, const RecordHeader& header)
{
    const RecordGeometry& g = header.geometry;
    std::vector<uint8_t> slot(g.slot_size(), 0);
    encode_header(header, slot.data() + RECORD_FRAME_HEADER);
    for (int copy = 0; copy < 3; ++copy) {
        FrameHeader frame;
        frame.record_id = header.record_id;
        frame.slot = header_slot(g, copy);
        frame.payload_length = g.sector;
        frame.payload_crc = crc32_compute(slot.data() + RECORD_FRAME_HEADER, g.sector);
        encode_frame_header(frame, slot.data());
        if (!write_at(record_fd, slot.data(), slot.size(), frame.slot * g.slot_size()))
            return false;
    }
    return true;
}

// Both copies of the structure section, in frames after the last header copy.
bool write_structure(int record_fd, const RecordHeader& header, std::span<const uint8_t> structure)
{
    const RecordGeometry& g = header.geometry;
    std::vector<uint8_t> slot(g.slot_size());
    const uint64_t per_copy = g.structure_slots / RECORD_STRUCTURE_COPIES;
    // An empty structure has zero slots, so the loop does not run and nothing is written.
    for (uint64_t i = 0; i < per_copy; ++i) {
        std::memset(slot.data(), 0, slot.size());
        const uint64_t at = i * g.sector;
        // The last piece may be short, and the clearing above leaves zeros after it. For 10000
        // bytes in 4096-byte sectors, piece 2 starts at 8192 and copies 1808 bytes.
        std::memcpy(slot.data() + RECORD_FRAME_HEADER, structure.data() + at,
                    std::min<uint64_t>(g.sector, structure.size() - at));
        for (int copy = 0; copy < RECORD_STRUCTURE_COPIES; ++copy) {
            FrameHeader frame;
            frame.record_id = header.record_id;
            frame.slot = structure_slot(g, copy, i);
            frame.payload_length = g.sector;
            frame.payload_crc = crc32_compute(slot.data() + RECORD_FRAME_HEADER, g.sector);
            encode_frame_header(frame, slot.data());
            if (!write_at(record_fd, slot.data(), slot.size(), frame.slot * g.slot_size()))
                return false;
        }
    }
    return true;
}

}  // namespace

// On failure the flag in BuildFailure is true when reading the archive failed and false when
// writing the record did, and *header is left untouched. Whatever was already written stays in
// record_fd for the caller to deal with.
bool build_record(int archive_fd, const RecordGeometry& g, int record_fd,
                  RecordHeader* header, BuildFailure* failure, std::span<const uint8_t> structure)
{
    RecordHeader h;
    h.geometry = g;
    h.geometry.structure_slots = 0;  // what the section below needs
    h.version = RECORD_VERSION_1;
    if (!structure.empty()) {
        h.version = RECORD_VERSION;
        h.structure_length = structure.size();
        h.structure_crc = crc32_compute(structure.data(), structure.size());
        h.geometry.structure_slots =
            RECORD_STRUCTURE_COPIES * structure_slots_per_copy(structure.size(), g.sector);
    }
    // Every frame carries the id, so it is computed before the first group, while archive_hash is
    // still unset. The id therefore cannot reflect the archive's hash.
    h.record_id = compute_record_id(h);
    const std::vector<uint8_t> matrix = parity_matrix(g);
    RowGroup group(g);
    std::vector<uint8_t> leaves;
    TreeHash tree(g);
    int error = 0;
    for (uint64_t first = 0; first < g.rows; first += group.capacity) {
        const uint64_t left = g.rows - first;
        // The last group takes what is left: 10 rows with a capacity of 4 are handled as 4, 4 and
        // 2.
        group.select(first, left < group.capacity ? static_cast<uint32_t>(left) : group.capacity);
        if (!read_and_hash(archive_fd, g.archive_length, &group, true, true, &leaves, &error)) {
            *failure = BuildFailure{true, error};
            return false;
        }
        tree.add(leaves.data(), leaves.size());
        encode_parity(&group, matrix);
        frame_headers(&group, h.record_id);
        if (!write_frames(record_fd, &group)) {
            *failure = BuildFailure{false, errno};
            return false;
        }
        progress_fraction(first + group.rows, g.rows);
    }
    tree.finish(h.archive_hash);
    // The headers hold archive_hash, known only once every group has been read, so a build that
    // stops earlier has written none of them. The calls stop at the first failure, which keeps
    // errno that of the failing one. ftruncate then sets the exact record length.
    if (!write_headers(record_fd, h) || !write_structure(record_fd, h, structure) ||
        ftruncate(record_fd, static_cast<off_t>(h.geometry.record_length())) != 0) {
        *failure = BuildFailure{false, errno};
        return false;
    }
    *header = h;
    return true;
}

// Computes the same tree hash as build_record, but accepts a file shorter than the geometry
// expects and leaves the group's checksum sectors alone. The digest is written only on success.
bool hash_archive(int archive_fd, uint64_t file_length, const RecordGeometry& g,
                  uint8_t digest[32], int* error_number)
{
    RowGroup group(g);
    std::vector<uint8_t> leaves;
    TreeHash tree(g);
    for (uint64_t first = 0; first < g.rows; first += group.capacity) {
        const uint64_t left = g.rows - first;
        group.select(first, left < group.capacity ? static_cast<uint32_t>(left) : group.capacity);
        if (!read_and_hash(archive_fd, file_length, &group, false, false, &leaves, error_number))
            return false;
        tree.add(leaves.data(), leaves.size());
        progress_fraction(first + group.rows, g.rows);
    }
    tree.finish(digest);
    return true;
}
