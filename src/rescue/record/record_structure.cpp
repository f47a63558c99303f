/*
 * Turns the protected archive's structure into section bytes, restores it from the record's
 * redundant copies, and uses it to find where an archive was altered and how much was damaged
 * ahead of that place. structure_of_archive fills an ArchiveStructure for encode_structure to
 * serialize; read_structure gathers the same bytes from checked frames and hands them to
 * decode_structure. The offset find_change yields bounds the sectors damage_before_change judges.
 * No state is kept between calls. In find_change, read_structure and damage_before_change, false
 * means a failed read, while damage is a result returned with true.
 */
#include "rescue/record/record_structure.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive/format.h"
#include "codec/crc32.h"
#include "rescue/record/record_locate.h"
#include "util/byte_order.h"
#include "util/rescue_file.h"

namespace {

const uint8_t STRUCTURE_MAGIC[8] = {'U', 'L', 'V', 'R', '-', 'M', 'A', 'P'};
// 8 magic + 16 archive header + 8 end marker + 8 count = 40, then 8 + 4 per entry: three entries
// make 40 + 36 = 76 bytes.
constexpr std::size_t FIXED = 40;
constexpr std::size_t PER_ENTRY = 12;

// missing: too few bytes from the offset to the given length; damaged: the bytes were read but do
// not parse; sound: they parse.
enum class HeaderAt { missing, damaged, sound };

// The entry header at offset, with its CRC-32 when it checks out (its own
// CRC-32 and field ranges: what damage almost never leaves standing). The
// path is not looked at: a header's CRC-32 does not cover it. false with
// errno on a read error.
bool header_at(int fd, uint64_t file_length, uint64_t offset, HeaderAt* state, uint32_t* crc)
{
    *state = HeaderAt::missing;
    // The first test keeps the unsigned subtraction from wrapping. *crc stays unset on this path.
    if (offset > file_length || file_length - offset < ENTRY_HEADER_SIZE)
        return true;
    uint8_t bytes[ENTRY_HEADER_SIZE];
    if (read_up_to_at(fd, bytes, ENTRY_HEADER_SIZE, offset) != ENTRY_HEADER_SIZE) {
        // A short read need not set errno, so EIO fills in when it is still 0.
        errno = errno ? errno : EIO;
        return false;
    }
    // Only the parser's verdict is used, not the parsed fields. The CRC is copied out even from a
    // damaged header, so callers may rely on it only when the state is sound.
    EntryRecord record;
    uint16_t path_length = 0;
    *state = parse_entry_header(bytes, &record, &path_length) == 0 ? HeaderAt::sound : HeaderAt::damaged;
    *crc = get_le32(bytes + ENTRY_HEADER_SIZE - 4);
    return true;
}

// Whether the frame read for `slot` is this record's and its payload intact.
bool frame_checks_out(const uint8_t* frame, const RecordHeader& h, uint64_t slot)
{
    FrameHeader header;
    // The record id and slot tests refuse a frame that is intact but belongs to another record or
    // another position. The length must equal the sector because the CRC is taken over exactly one
    // sector.
    return decode_frame_header(frame, &header) && header.record_id == h.record_id && header.slot == slot &&
           header.payload_length == h.geometry.sector &&
           crc32_compute(frame + RECORD_FRAME_HEADER, h.geometry.sector) == header.payload_crc;
}

}  // namespace

// Nothing is checked here: entries must already be in file order and far enough apart, or
// decode_structure will refuse the result.
std::vector<uint8_t> encode_structure(const ArchiveStructure& structure)
{
    std::vector<uint8_t> out(FIXED + PER_ENTRY * structure.entries.size());
    std::memcpy(out.data(), STRUCTURE_MAGIC, 8);
    std::memcpy(out.data() + 8, structure.archive_header, 16);
    put_le64(out.data() + 24, structure.end_marker);
    put_le64(out.data() + 32, structure.entries.size());
    uint8_t* at = out.data() + FIXED;
    for (const ProtectedEntry& entry : structure.entries) {
        put_le64(at, entry.offset);
        put_le32(at + 8, entry.crc);
        at += PER_ENTRY;
    }
    return out;
}

bool decode_structure(std::span<const uint8_t> bytes, uint64_t archive_length, ArchiveStructure* structure)
{
    if (bytes.size() < FIXED || std::memcmp(bytes.data(), STRUCTURE_MAGIC, 8) != 0)
        return false;
    const uint64_t count = get_le64(bytes.data() + 32);
    // The division bound must come first. A count of 2^62 would wrap 12 * count to 0 and let a
    // 40-byte section pass the equality test alone. The equality then refuses trailing bytes.
    if (count > (bytes.size() - FIXED) / PER_ENTRY || bytes.size() != FIXED + PER_ENTRY * count)
        return false;
    // Filled locally, so the caller's structure is untouched when a later check fails.
    ArchiveStructure s;
    std::memcpy(s.archive_header, bytes.data() + 8, 16);
    s.end_marker = get_le64(bytes.data() + 24);
    if (s.end_marker < ARCHIVE_HEADER_SIZE || s.end_marker > archive_length || archive_length - s.end_marker < 2)
        return false;
    s.entries.resize(count);
    uint64_t next = ARCHIVE_HEADER_SIZE;  // the least offset the next entry may have
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* at = bytes.data() + FIXED + PER_ENTRY * i;
        s.entries[i].offset = get_le64(at);
        s.entries[i].crc = get_le32(at + 8);
        // Comparing before subtracting avoids wraparound. Each entry must leave room for its
        // header and at least one more byte before the end marker.
        if (s.entries[i].offset < next || s.entries[i].offset > s.end_marker ||
            s.end_marker - s.entries[i].offset < ENTRY_HEADER_SIZE + 1)
            return false;
        // Duplicate or overlapping headers therefore fail on the next round.
        next = s.entries[i].offset + ENTRY_HEADER_SIZE + 1;
    }
    *structure = std::move(s);
    return true;
}

bool structure_of_archive(int fd, const ArchiveIndex& index, uint64_t end_marker, ArchiveStructure* structure)
{
    ArchiveStructure s;
    if (read_up_to_at(fd, s.archive_header, 16, 0) != 16) {
        errno = errno ? errno : EIO;
        return false;
    }
    s.end_marker = end_marker;
    s.entries.reserve(index.entries.size());
    for (const ArchiveIndexEntry& entry : index.entries) {
        HeaderAt state = HeaderAt::missing;
        uint32_t crc = 0;
        // With end_marker as the length, a header that would run past it comes back missing and
        // fails the call just as a damaged one does.
        if (!header_at(fd, end_marker, entry.offset, &state, &crc))
            return false;
        if (state != HeaderAt::sound) {
            errno = EIO;
            return false;
        }
        s.entries.push_back({entry.offset, crc});
    }
    *structure = std::move(s);
    return true;
}

bool find_change(int fd, uint64_t file_length, const ArchiveStructure& structure, ChangeFinding* finding)
{
    ChangeFinding f;
    uint8_t header[ARCHIVE_HEADER_SIZE] = {};
    // Only a negative result is an error; a file shorter than the archive header counts as having
    // a damaged one.
    const int64_t got = read_up_to_at(fd, header, ARCHIVE_HEADER_SIZE, 0);
    if (got < 0)
        return false;
    uint32_t count = 0;
    f.archive_header_damaged = got != ARCHIVE_HEADER_SIZE || !parse_archive_header(header, &count);
    // Stops at the first sound header with another CRC. With entries at 100, 500 and 900, the
    // first unchanged, the second damaged and the third replaced, the finding is confirmed,
    // damaged_headers holds 500 and changed_from is 900.
    for (const ProtectedEntry& entry : structure.entries) {
        HeaderAt state = HeaderAt::missing;
        uint32_t crc = 0;
        if (!header_at(fd, file_length, entry.offset, &state, &crc))
            return false;
        if (state == HeaderAt::sound && crc != entry.crc) {
            f.changed = true;
            f.changed_from = entry.offset;
            break;
        }
        // Missing headers are listed too, so a truncated file reports the protected offsets beyond
        // its end as damaged.
        if (state != HeaderAt::sound)
            f.damaged_headers.push_back(entry.offset);
        else
            f.confirmed = true;
    }
    f.confirmed |= structure.entries.empty();
    // The end marker is looked at only when no entry differs, so an earlier change takes
    // precedence. Too few bytes after the marker for a header simply means nothing was appended.
    if (!f.changed) {
        HeaderAt state = HeaderAt::missing;
        uint32_t crc = 0;
        if (!header_at(fd, file_length, structure.end_marker, &state, &crc))
            return false;
        f.changed = f.appended = state == HeaderAt::sound;
        f.changed_from = structure.end_marker;
    }
    if (!f.changed)
        f = ChangeFinding{};
    *finding = std::move(f);
    return true;
}

bool read_structure(int fd, const LocatedRecord& located, ArchiveStructure* structure, bool* found,
                    uint64_t* damaged_slots)
{
    const RecordHeader& h = located.header;
    const RecordGeometry& g = h.geometry;
    *found = false;
    *damaged_slots = 0;
    const uint64_t per_copy = g.structure_slots / RECORD_STRUCTURE_COPIES;
    // A section larger than the record file is not there to be read.
    if (per_copy > located.file_length / g.slot_size()) {
        *damaged_slots = g.structure_slots;
        return true;
    }
    std::vector<uint8_t> section(per_copy * g.sector);
    std::vector<uint8_t> frame(g.slot_size());
    bool whole = true;
    for (uint64_t i = 0; i < per_copy; ++i) {
        bool taken = false;
        // The second copy is read even after the first was good, so that *damaged_slots covers
        // both.
        for (int copy = 0; copy < RECORD_STRUCTURE_COPIES; ++copy) {
            const uint64_t slot = structure_slot(g, copy, i);
            const int64_t offset = located.map.offset_of(slot);
            bool good = false;
            // A negative offset, or a frame cut short by the end of the file, counts as a damaged
            // slot rather than a read error.
            if (offset >= 0 && located.file_length - static_cast<uint64_t>(offset) >= frame.size()) {
                if (read_up_to_at(fd, frame.data(), frame.size(), static_cast<uint64_t>(offset)) !=
                    static_cast<int64_t>(frame.size())) {
                    errno = errno ? errno : EIO;
                    return false;
                }
                good = frame_checks_out(frame.data(), h, slot);
            }
            if (!good) {
                ++*damaged_slots;
                continue;
            }
            if (!taken)
                std::memcpy(section.data() + i * g.sector, frame.data() + RECORD_FRAME_HEADER, g.sector);
            taken = true;
        }
        // The loop goes on after a lost slot so that the damage count is complete.
        whole &= taken;
    }
    if (!whole || per_copy * g.sector < h.structure_length)
        return true;
    // The test above ensures this only trims padding: two 512-byte sectors with a length of 700
    // lose the last 324 bytes.
    section.resize(h.structure_length);
    *found = crc32_compute(section.data(), section.size()) == h.structure_crc &&
             decode_structure(section, g.archive_length, structure);
    return true;
}

// Works in bands of up to 256 rows: first the checksum sectors of the band are loaded, then each
// data layer's sectors in those rows are compared with them.
bool damage_before_change(int archive_fd, uint64_t archive_length, int record_fd, const LocatedRecord& located,
                          const ArchiveStructure& structure, uint64_t changed_from, uint64_t* damaged,
                          uint64_t* judged)
{
    const RecordHeader& h = located.header;
    const RecordGeometry& g = h.geometry;
    *damaged = *judged = 0;
    // Sectors wholly before the change and inside the archive as found.
    const uint64_t sectors = std::min(std::min(changed_from, archive_length), g.archive_length) / g.sector;
    constexpr uint64_t ROWS = 256;  // rows of checksums held at once
    std::vector<uint8_t> checks(static_cast<std::size_t>(g.check_layers) * ROWS * g.sector);
    std::vector<bool> known(static_cast<std::size_t>(g.check_layers) * ROWS);
    std::vector<uint8_t> frame(g.slot_size());
    std::vector<uint8_t> data(ROWS * g.sector);
    for (uint64_t first = 0; first < g.rows; first += ROWS) {
        const uint64_t rows = std::min<uint64_t>(ROWS, g.rows - first);
        // The checksum sectors of these rows, as far as they check out.
        bool any_sector = false;
        // Spares reading checksum frames for a band that has no sector to judge.
        for (int l = 0; l < g.data_layers && !any_sector; ++l)
            any_sector = static_cast<uint64_t>(l) * g.rows + first < sectors;
        if (!any_sector)
            continue;
        for (int q = 0; q < g.check_layers; ++q)
            for (uint64_t i = 0; i < rows; ++i) {
                const uint64_t slot = frame_slot(g, static_cast<uint64_t>(q) * g.rows + first + i);
                const int64_t offset = located.map.offset_of(slot);
                bool good = false;
                if (offset >= 0 && located.file_length - static_cast<uint64_t>(offset) >= frame.size()) {
                    if (read_up_to_at(record_fd, frame.data(), frame.size(), static_cast<uint64_t>(offset)) !=
                        static_cast<int64_t>(frame.size())) {
                        errno = errno ? errno : EIO;
                        return false;
                    }
                    good = frame_checks_out(frame.data(), h, slot);
                }
                // Rewritten for every band, so checksums left in the buffer by an earlier band are
                // not used when this frame fails.
                known[q * ROWS + i] = good;
                if (good)
                    std::memcpy(checks.data() + (q * ROWS + i) * g.sector, frame.data() + RECORD_FRAME_HEADER,
                                g.sector);
            }
        for (int l = 0; l < g.data_layers; ++l) {
            const uint64_t d0 = static_cast<uint64_t>(l) * g.rows + first;
            // d0 grows with the layer, so no later layer can have a sector to judge either.
            if (d0 >= sectors)
                break;
            // With 1000 rows and 2100 sectors, layer 2 of the first band starts at 2000 and has
            // 100 sectors to judge, not 256. They are consecutive in the archive, so one read
            // fetches them.
            const uint64_t count = std::min(rows, sectors - d0);
            if (read_up_to_at(archive_fd, data.data(), count * g.sector, d0 * g.sector) !=
                static_cast<int64_t>(count * g.sector)) {
                errno = errno ? errno : EIO;
                return false;
            }
            // The entry count of the archive header changes with every
            // append: sector 0 is judged with the protected header.
            if (d0 == 0)
                std::memcpy(data.data(), structure.archive_header, 16);
            // A row's checksums take 4 bytes per layer, running on across its checksum sectors.
            // With 512-byte sectors, layer 130 is at byte 520: checksum sector 1, offset 8.
            const int q = static_cast<int>(4 * static_cast<uint64_t>(l) / g.sector);
            const uint32_t at = static_cast<uint32_t>(4 * static_cast<uint64_t>(l) % g.sector);
            for (uint64_t i = 0; i < count; ++i) {
                // Without its checksum a sector counts neither as judged nor as damaged.
                if (!known[q * ROWS + i])
                    continue;
                ++*judged;
                if (crc32_compute(data.data() + i * g.sector, g.sector) !=
                    get_le32(checks.data() + (q * ROWS + i) * g.sector + at))
                    ++*damaged;
            }
        }
    }
    return true;
}
