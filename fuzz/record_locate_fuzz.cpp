// Arbitrary bytes as a recovery record file: finding its header and frames,
// and reading its structure section. Whatever is found must be usable as it
// is by the code that relies on it: a header whose geometry agrees with
// itself, frame segments sorted, disjoint and starting inside the file, and a
// structure whose entries lie in order inside the archive it names and
// encode back to the bytes they were read from. A located record's own
// structure section and, for stripes, its frames are then read as verify
// reads them.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "rescue/record/record_format.h"
#include "rescue/record/record_locate.h"
#include "rescue/record/record_stripes.h"
#include "rescue/record/record_structure.h"
#include "util/byte_order.h"

namespace {

void check_located(const LocatedRecord& found, uint64_t file_length)
{
    if (!geometry_consistent(found.header.geometry))
        std::abort();
    const FrameMap& map = found.map;
    if (map.slot_size != found.header.geometry.slot_size())
        std::abort();
    uint64_t next_slot = 0;
    for (const FrameMap::Segment& segment : map.segments) {
        if (segment.first_slot < next_slot || segment.last_slot < segment.first_slot)
            std::abort();
        next_slot = segment.last_slot + 1;
        for (uint64_t slot : {segment.first_slot, segment.last_slot}) {
            const int64_t offset = map.offset_of(slot);
            // A slot cut short by the end of the file counts: its readers
            // take what is there and check it.
            if (offset < 0 || static_cast<uint64_t>(offset) >= file_length)
                std::abort();
            if (map.run_from(slot, UINT64_MAX) == 0)
                std::abort();
        }
    }
}

// What verify reads next from a located record: the structure section
// (versions 2 and 3), and the count of damaged frames of a record of
// stripes, for records whose geometry stays within a few times the file
// (verify reads the frames only after the archive matched the header, which
// bounds them by the archive).
void check_record_reads(int fd, const LocatedRecord& found)
{
    const RecordHeader& h = found.header;
    const RecordGeometry& g = h.geometry;
    if (version_has_structure(h.version)) {
        ArchiveStructure structure;
        bool whole = false;
        uint64_t damaged_slots = 0;
        if (!read_structure(fd, found, &structure, &whole, &damaged_slots))
            std::abort();  // an in-memory file cannot fail to read
        if (damaged_slots > g.structure_slots)
            std::abort();
        uint64_t previous = 0;
        for (std::size_t i = 0; whole && i < structure.entries.size(); ++i) {
            const uint64_t offset = structure.entries[i].offset;
            if ((i > 0 && offset <= previous) || offset >= g.archive_length)
                std::abort();
            previous = offset;
        }
    }
    if (g.stripes && g.record_length() <= 4 * found.file_length + (uint64_t{1} << 20)) {
        uint64_t damaged = 0;
        int error = 0;
        if (!count_stripe_frames(fd, found, &damaged, &error) || damaged > g.frames())
            std::abort();
    }
}

void check_structure(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 8)
        return;
    const uint64_t archive_length = get_le64(bytes.data()) & ((uint64_t{1} << 40) - 1);
    const std::span<const uint8_t> section = bytes.subspan(8);
    ArchiveStructure structure;
    if (!decode_structure(section, archive_length, &structure))
        return;
    uint64_t previous = 0;
    for (std::size_t i = 0; i < structure.entries.size(); ++i) {
        const uint64_t offset = structure.entries[i].offset;
        if ((i > 0 && offset <= previous) || offset >= archive_length)
            std::abort();
        previous = offset;
    }
    const std::vector<uint8_t> again = encode_structure(structure);
    if (again.size() > section.size() || std::memcmp(again.data(), section.data(), again.size()) != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    setenv("ULVAR_THREADS", "1", 0);
    if (size >= RECORD_HEADER_SIZE) {
        RecordHeader header;
        if (decode_header(data, &header) && !geometry_consistent(header.geometry))
            std::abort();
    }
    check_structure({data, size});

    const std::string path = bytes_as_file(data, size);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        std::abort();
    LocatedRecord found;
    int error = 0;
    if (locate_record(fd, size, &found, &error) == LocateOutcome::ok) {
        check_located(found, size);
        check_record_reads(fd, found);
    }
    close(fd);
    return 0;
}
