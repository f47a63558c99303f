#include "rescue/record/record_locate.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "codec/crc32.h"
#include "util/byte_order.h"
#include "util/rescue_file.h"
#include "util/thread_pool.h"

namespace {

constexpr uint64_t SCAN_BLOCK = 8u << 20;
// Bounds the work spent on a record full of stray magic numbers.
constexpr std::size_t MAX_HEADER_CANDIDATES = 64;
constexpr std::size_t MAX_SEGMENTS = 1u << 20;

// The bytes at offset, zero-filled past the end of the file.
bool read_zero_filled(int fd, uint64_t file_length, uint64_t offset, uint8_t* out, uint64_t length)
{
    std::memset(out, 0, length);
    if (offset >= file_length)
        return true;
    const uint64_t wanted = std::min(length, file_length - offset);
    return read_up_to_at(fd, out, wanted, offset) >= 0;
}

// Every offset at which `magic` occurs, in order, at most `limit` of them.
bool find_all(int fd, uint64_t file_length, const uint8_t* magic, std::size_t magic_length,
              std::size_t limit, std::vector<uint64_t>* found)
{
    std::vector<uint8_t> block(SCAN_BLOCK);
    uint64_t start = 0;
    while (start < file_length && found->size() < limit) {
        const uint64_t length = std::min<uint64_t>(SCAN_BLOCK, file_length - start);
        if (read_up_to_at(fd, block.data(), length, start) != static_cast<int64_t>(length))
            return false;
        const uint8_t* p = block.data();
        const uint8_t* end = block.data() + length;
        while (found->size() < limit) {
            const void* hit = memmem(p, static_cast<std::size_t>(end - p), magic, magic_length);
            if (hit == nullptr)
                break;
            const uint8_t* at = static_cast<const uint8_t*>(hit);
            found->push_back(start + static_cast<uint64_t>(at - block.data()));
            p = at + 1;
        }
        if (start + length >= file_length)
            break;
        // Overlap so that a magic across two blocks is seen.
        start += length - (magic_length - 1);
    }
    return true;
}

// A geometry read from a header copy whose checks failed: only the fields
// that place the copies are used, and the rest is derived from them.
bool provisional_geometry(const uint8_t* in, RecordGeometry* g)
{
    RecordGeometry p;
    p.sector = get_le32(in + 12);
    p.archive_length = get_le64(in + 16);
    p.data_layers = get_le16(in + 24);
    p.parity_layers = get_le16(in + 28);
    if (!sector_size_valid(p.sector) || p.archive_length == 0 || p.archive_length > RECORD_MAX_ARCHIVE ||
        p.data_layers < 1)
        return false;
    p.check_layers = static_cast<int>((4 * static_cast<uint64_t>(p.data_layers) + p.sector - 1) / p.sector);
    p.rows = (p.data_sectors() + p.data_layers - 1) / p.data_layers;
    p.leaf_rows = p.sector >= RECORD_HASH_LEAF_BYTES ? 1 : static_cast<uint32_t>(RECORD_HASH_LEAF_BYTES / p.sector);
    if (!geometry_consistent(p))
        return false;
    *g = p;
    return true;
}

uint8_t majority(uint8_t a, uint8_t b, uint8_t c)
{
    return (a == b || a == c) ? a : (b == c ? b : a);
}

bool decode_voted(const uint8_t (*copies)[RECORD_HEADER_SIZE], RecordHeader* header)
{
    uint8_t voted[RECORD_HEADER_SIZE];
    for (int i = 0; i < RECORD_HEADER_SIZE; ++i)
        voted[i] = majority(copies[0][i], copies[1][i], copies[2][i]);
    return decode_header(voted, header);
}

// The payload length of the first frame header that checks out on its own
// (0 when none does within the first few MiB).
bool sector_from_frames(int fd, uint64_t file_length, uint32_t* sector)
{
    std::vector<uint64_t> found;
    if (!find_all(fd, std::min<uint64_t>(file_length, 4 * SCAN_BLOCK), FRAME_MAGIC, sizeof FRAME_MAGIC,
                  MAX_HEADER_CANDIDATES, &found))
        return false;
    *sector = 0;
    for (uint64_t at : found) {
        uint8_t bytes[RECORD_FRAME_HEADER];
        if (!read_zero_filled(fd, file_length, at, bytes, sizeof bytes))
            return false;
        FrameHeader frame;
        if (decode_frame_header(bytes, &frame) && sector_size_valid(frame.payload_length)) {
            *sector = frame.payload_length;
            return true;
        }
    }
    return true;
}

// Tries the three copies of a record whose copy number `copy` sits at
// `payload`, placed by geometry g.
bool vote(int fd, uint64_t file_length, const RecordGeometry& g, uint64_t payload, int copy,
          RecordHeader* header, bool* io_failed)
{
    const uint64_t f = g.slot_size();
    const uint64_t own = header_slot(g, copy) * f + RECORD_FRAME_HEADER;
    if (payload < own)
        return false;
    const uint64_t base = payload - own;
    uint8_t copies[3][RECORD_HEADER_SIZE];
    for (int c = 0; c < 3; ++c)
        if (!read_zero_filled(fd, file_length, base + header_slot(g, c) * f + RECORD_FRAME_HEADER, copies[c],
                              RECORD_HEADER_SIZE)) {
            *io_failed = true;
            return false;
        }
    return decode_voted(copies, header);
}

LocateOutcome find_header(int fd, uint64_t file_length, RecordHeader* header, int* error_number)
{
    uint8_t bytes[RECORD_HEADER_SIZE];
    if (!read_zero_filled(fd, file_length, RECORD_FRAME_HEADER, bytes, sizeof bytes)) {
        *error_number = errno;
        return LocateOutcome::read_error;
    }
    if (decode_header(bytes, header))
        return LocateOutcome::ok;
    std::vector<uint64_t> found;
    if (!find_all(fd, file_length, HEADER_MAGIC, sizeof HEADER_MAGIC, MAX_HEADER_CANDIDATES, &found)) {
        *error_number = errno;
        return LocateOutcome::read_error;
    }
    for (uint64_t at : found) {
        if (!read_zero_filled(fd, file_length, at, bytes, sizeof bytes)) {
            *error_number = errno;
            return LocateOutcome::read_error;
        }
        if (decode_header(bytes, header))
            return LocateOutcome::ok;
    }
    // No copy checks out: vote. First over the places where the magic
    // still stands, three at a time.
    for (std::size_t first = 0; first + 3 <= found.size() && first < 8; ++first) {
        uint8_t copies[3][RECORD_HEADER_SIZE];
        for (int c = 0; c < 3; ++c)
            if (!read_zero_filled(fd, file_length, found[first + c], copies[c], RECORD_HEADER_SIZE)) {
                *error_number = errno;
                return LocateOutcome::read_error;
            }
        if (decode_voted(copies, header))
            return LocateOutcome::ok;
    }
    // Then over the places the copies have in a record of this length whose
    // slot size a frame header tells.
    uint32_t sector = 0;
    if (!sector_from_frames(fd, file_length, &sector)) {
        *error_number = errno;
        return LocateOutcome::read_error;
    }
    if (sector != 0 && file_length % (sector + RECORD_FRAME_HEADER) == 0) {
        const uint64_t f = sector + RECORD_FRAME_HEADER;
        const uint64_t slots = file_length / f;
        if (slots >= 4) {
            const uint64_t places[3] = {0, (slots - 3) / 2 + 1, slots - 1};
            uint8_t copies[3][RECORD_HEADER_SIZE];
            for (int c = 0; c < 3; ++c)
                if (!read_zero_filled(fd, file_length, places[c] * f + RECORD_FRAME_HEADER, copies[c],
                                      RECORD_HEADER_SIZE)) {
                    *error_number = errno;
                    return LocateOutcome::read_error;
                }
            if (decode_voted(copies, header))
                return LocateOutcome::ok;
        }
    }
    // Last, with the copies placed by what each candidate says about the
    // geometry.
    found.insert(found.begin(), RECORD_FRAME_HEADER);
    for (uint64_t at : found) {
        if (!read_zero_filled(fd, file_length, at, bytes, sizeof bytes)) {
            *error_number = errno;
            return LocateOutcome::read_error;
        }
        RecordGeometry g;
        if (!provisional_geometry(bytes, &g))
            continue;
        for (int copy = 0; copy < 3; ++copy) {
            bool io_failed = false;
            if (vote(fd, file_length, g, at, copy, header, &io_failed))
                return LocateOutcome::ok;
            if (io_failed) {
                *error_number = errno;
                return LocateOutcome::read_error;
            }
        }
    }
    return LocateOutcome::no_header;
}

void add_slot(FrameMap* map, uint64_t slot, uint64_t offset)
{
    const int64_t displacement = static_cast<int64_t>(offset) - static_cast<int64_t>(slot * map->slot_size);
    if (!map->segments.empty()) {
        FrameMap::Segment& last = map->segments.back();
        if (last.displacement == displacement && slot > last.last_slot) {
            last.last_slot = slot;
            return;
        }
    }
    if (map->segments.size() < MAX_SEGMENTS)
        map->segments.push_back({slot, slot, displacement});
}

// Sorts the segments by slot and trims overlaps, the one met first in the
// file keeping its slots (a record followed by a stray copy of itself).
void normalise(FrameMap* map)
{
    std::vector<FrameMap::Segment>& s = map->segments;
    std::stable_sort(s.begin(), s.end(), [](const FrameMap::Segment& a, const FrameMap::Segment& b) {
        return a.first_slot < b.first_slot;
    });
    std::vector<FrameMap::Segment> out;
    for (FrameMap::Segment segment : s) {
        if (!out.empty() && segment.first_slot <= out.back().last_slot) {
            if (segment.last_slot <= out.back().last_slot)
                continue;
            segment.first_slot = out.back().last_slot + 1;
        }
        out.push_back(segment);
    }
    s.swap(out);
}

// Whether the frame at `here` (the slot size of bytes, or what the file
// holds of it) is a frame of this record that checks out as a header copy.
bool valid_header_copy(const LocatedRecord& located, const uint8_t* here, uint64_t have, const FrameHeader& frame)
{
    const RecordGeometry& g = located.header.geometry;
    RecordHeader copy;
    return have >= g.slot_size() && crc32_compute(here + RECORD_FRAME_HEADER, g.sector) == frame.payload_crc &&
           decode_header(here + RECORD_FRAME_HEADER, &copy) && copy.record_id == located.header.record_id &&
           std::memcmp(copy.archive_hash, located.header.archive_hash, 32) == 0;
}

// The common case, on all threads: a record of its own length with every
// frame at its own place. Its map is then one segment, as the scan below
// would find it; *in_place false (nothing changed) when any frame header
// is not where it belongs, and the scan has to look. false with errno on
// a read error.
bool frames_in_place(int fd, uint64_t file_length, LocatedRecord* out, bool* in_place)
{
    const RecordGeometry& g = out->header.geometry;
    const uint64_t f = g.slot_size();
    *in_place = false;
    if (file_length != g.record_length() || g.slots() == 0)
        return true;
    const uint64_t per_task = std::max<uint64_t>(1, (uint64_t{1} << 20) / f);
    std::atomic<bool> misplaced{false};
    std::atomic<int> error{0};
    std::atomic<int> header_copies{0};
    parallel_for((g.slots() + per_task - 1) / per_task, [&](uint64_t task) {
        if (misplaced.load(std::memory_order_relaxed))
            return;
        const uint64_t first = task * per_task, count = std::min(per_task, g.slots() - first);
        thread_local std::vector<uint8_t> bytes;
        bytes.resize(count * f);
        if (read_up_to_at(fd, bytes.data(), count * f, first * f) != static_cast<int64_t>(count * f)) {
            error.store(errno != 0 ? errno : EIO);
            misplaced = true;
            return;
        }
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t slot = first + i;
            FrameHeader frame;
            if (!decode_frame_header(bytes.data() + i * f, &frame) || frame.record_id != out->header.record_id ||
                frame.payload_length != g.sector || frame.slot != slot) {
                misplaced = true;
                return;
            }
            bool header = false;
            for (int c = 0; c < 3; ++c)
                header |= slot == header_slot(g, c);
            if (header && valid_header_copy(*out, bytes.data() + i * f, f, frame))
                header_copies.fetch_add(1);
        }
    });
    if (error.load() != 0) {
        errno = error.load();
        return false;
    }
    if (misplaced.load())
        return true;
    out->map.segments = {FrameMap::Segment{0, g.slots() - 1, 0}};
    out->valid_header_copies = header_copies.load();
    *in_place = true;
    return true;
}

bool scan_frames(int fd, uint64_t file_length, LocatedRecord* out)
{
    const RecordGeometry& g = out->header.geometry;
    const uint64_t f = g.slot_size();
    FrameMap& map = out->map;
    map.slot_size = f;
    map.file_length = file_length;
    std::vector<uint8_t> window(SCAN_BLOCK + f);
    uint64_t window_start = 0, window_end = 0;
    auto load = [&](uint64_t at) {
        const uint64_t length = std::min<uint64_t>(window.size(), file_length - at);
        if (read_up_to_at(fd, window.data(), length, at) != static_cast<int64_t>(length))
            return false;
        window_start = at;
        window_end = at + length;
        return true;
    };
    // Each header copy counts once, where it is met first: a record followed
    // by a stray copy of itself still has three copies, not six.
    bool header_met[3] = {};
    uint64_t at = 0;
    while (at + RECORD_FRAME_HEADER <= file_length) {
        // Keep a whole slot in the window where the file has one.
        if (at < window_start || at + std::min<uint64_t>(f, file_length - at) > window_end)
            if (!load(at))
                return false;
        const uint8_t* here = window.data() + (at - window_start);
        FrameHeader frame;
        if (decode_frame_header(here, &frame) && frame.record_id == out->header.record_id &&
            frame.payload_length == g.sector && frame.slot < g.slots()) {
            add_slot(&map, frame.slot, at);
            int copy_number = -1;
            for (int c = 0; c < 3; ++c)
                if (frame.slot == header_slot(g, c) && !header_met[c])
                    copy_number = c;
            if (copy_number >= 0)
                header_met[copy_number] = true;
            if (copy_number >= 0 && valid_header_copy(*out, here, file_length - at, frame))
                ++out->valid_header_copies;
            at += f;
            continue;
        }
        const uint8_t* from = here + 1;
        const uint8_t* end = window.data() + (window_end - window_start);
        const void* hit = from < end ? memmem(from, static_cast<std::size_t>(end - from), FRAME_MAGIC, 4) : nullptr;
        if (hit != nullptr) {
            at = window_start + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - window.data());
            continue;
        }
        if (window_end >= file_length)
            break;
        // Continue just before the window's end so a magic across it is seen.
        at = std::max(at + 1, window_end - 3);
        if (!load(at))
            return false;
    }
    normalise(&map);
    return true;
}

}  // namespace

int64_t FrameMap::offset_of(uint64_t slot) const
{
    auto it = std::upper_bound(segments.begin(), segments.end(), slot,
                               [](uint64_t s, const Segment& seg) { return s < seg.first_slot; });
    if (it == segments.begin())
        return -1;
    --it;
    if (slot > it->last_slot)
        return -1;
    const int64_t offset = static_cast<int64_t>(slot * slot_size) + it->displacement;
    return offset >= 0 && static_cast<uint64_t>(offset) < file_length ? offset : -1;
}

uint64_t FrameMap::run_from(uint64_t slot, uint64_t limit) const
{
    auto it = std::upper_bound(segments.begin(), segments.end(), slot,
                               [](uint64_t s, const Segment& seg) { return s < seg.first_slot; });
    if (it == segments.begin() || slot > std::prev(it)->last_slot)
        return 0;
    const uint64_t available = std::prev(it)->last_slot - slot + 1;
    return available < limit ? available : limit;
}

LocateOutcome locate_record(int fd, uint64_t file_length, LocatedRecord* out, int* error_number)
{
    *out = LocatedRecord{};
    out->file_length = file_length;
    const LocateOutcome outcome = find_header(fd, file_length, &out->header, error_number);
    if (outcome != LocateOutcome::ok)
        return outcome;
    out->map.slot_size = out->header.geometry.slot_size();
    out->map.file_length = file_length;
    bool in_place = false;
    if (!frames_in_place(fd, file_length, out, &in_place)) {
        *error_number = errno;
        return LocateOutcome::read_error;
    }
    if (in_place)
        return LocateOutcome::ok;
    if (!scan_frames(fd, file_length, out)) {
        *error_number = errno;
        return LocateOutcome::read_error;
    }
    return LocateOutcome::ok;
}
