#include "rescue/salvage/salvage_scan.h"

#include "archive/format.h"
#include "codec/crc32_window.h"
#include "rescue/salvage/salvage_header_fix.h"
#include "util/byte_order.h"

namespace {

constexpr uint64_t CRC_SPAN = 78;  // bytes under the header CRC-32
// Offsets tested per lane and step. Two lanes run side by side over
// neighbouring stretches: each register step waits on a table lookup, and
// two independent registers keep the processor busy in the meantime.
constexpr uint64_t LANE = uint64_t{1} << 15;
// Bytes read at once: the overlap re-read at each refill (81 bytes) costs
// nothing, and the buffer is no memory concern.
constexpr uint64_t CHUNK = uint64_t{1} << 20;

const Crc32Window& header_window()
{
    static const Crc32Window window = [] {
        Crc32Window w;
        crc32_window_init(&w, CRC_SPAN);
        return w;
    }();
    return window;
}

// What the search knows of any header of this file: stored_size and
// blob_size (which is never larger) fit the file, and a BCH id is below 256,
// so the bits of high_sizes and of the id's high byte are all zero in a
// sound header, and at most two of them are set in one that two flipped
// bits away from it.
struct Filter {
    const Crc32Window* window;
    const uint64_t* correctable;  // correctable_syndrome_filter()
    uint64_t high_sizes;          // size bits the file is too short for
    bool top_byte_zero;           // all of the sizes' top byte among them
};

Filter filter_for(uint64_t file_size)
{
    int width = 0;
    while (width < 64 && (file_size >> width) != 0)
        ++width;
    const uint64_t high = width >= 64 ? 0 : ~((uint64_t{1} << width) - 1);
    return {&header_window(), correctable_syndrome_filter(), high, (high >> 56) == 0xFFu};
}

// The rest of the test for a syndrome that is not zero: the size bits, then
// the bitmap, and only then the exact set. Out of line: few offsets get here.
bool correctable_at(const Filter& f, uint32_t syndrome, const uint8_t* p)
{
    // More than two of those bits set in their union: more than two in all.
    uint64_t stray = (get_le64(p + 14) & f.high_sizes) | (get_le64(p + 22) & f.high_sizes) | p[75];
    stray &= stray - 1;
    stray &= stray - 1;
    if (stray != 0)
        return false;
    if (((f.correctable[(syndrome & 0xFFFFFFu) >> 6] >> (syndrome & 63u)) & 1u) == 0)
        return false;
    return syndrome_correctable(syndrome);
}

// Whether the 82 bytes at p pass the CRC-32, or miss it by the syndrome of
// one or two flipped bits in a header that could be one of this file; reg
// is the register of their first 78 bytes. The top bytes of both sizes and
// the id's high byte turn away nearly every other offset at once (for a
// file below 2^56 bytes they are zero in a sound header).
inline bool matches_at(const Filter& f, uint32_t reg, const uint8_t* p)
{
    const uint32_t syndrome = crc32_window_value(*f.window, reg) ^ get_le32(p + CRC_SPAN);
    if (syndrome == 0)
        return true;
    unsigned top = p[21] | p[29] | p[75];
    top &= top - 1;
    top &= top - 1;
    if (top != 0 && f.top_byte_zero)
        return false;
    return correctable_at(f, syndrome, p);
}

// Tests `count` offsets from p on (p has count + 81 readable bytes) and
// appends the matches, as file offsets from `first`, in order.
void test_lanes(const Filter& filter, const uint8_t* p, uint64_t count, uint64_t first,
                std::vector<uint64_t>* found)
{
    const Crc32Window& window = *filter.window;
    const uint64_t half = count / 2;
    const uint8_t* q = p + half;
    uint32_t a = crc32_window_start(window, p);
    uint32_t b = crc32_window_start(window, q);
    std::vector<uint64_t> second;
    for (uint64_t i = 0; i < half; ++i) {
        if (matches_at(filter, a, p + i))
            found->push_back(first + i);
        if (matches_at(filter, b, q + i))
            second.push_back(first + half + i);
        // p[i + 78] and q[i + 78] lie inside the 82 bytes of the offsets
        // just tested, so no step reads past what the caller provides.
        a = crc32_window_roll(window, a, p[i], p[i + CRC_SPAN]);
        b = crc32_window_roll(window, b, q[i], q[i + CRC_SPAN]);
    }
    found->insert(found->end(), second.begin(), second.end());
    if (count % 2 == 1 && matches_at(filter, crc32_window_start(window, p + count - 1), p + count - 1))
        found->push_back(first + count - 1);
}

// Makes the buffer hold the 82 bytes at offset; false at the end of the
// file or on a read error.
bool fill(HeaderScan* scan, uint64_t offset)
{
    const uint64_t need_end = offset + ENTRY_HEADER_SIZE;
    if (need_end > scan->source->size)
        return false;
    if (offset >= scan->buffer_start && need_end <= scan->buffer_start + scan->buffer.size())
        return true;
    const uint64_t length = bytes_at(*scan->source, offset, CHUNK);
    scan->buffer.resize(length);
    scan->buffer_start = offset;
    if (!read_source(scan->source, offset, scan->buffer.data(), length)) {
        scan->buffer.clear();
        return false;
    }
    return true;
}

}  // namespace

void header_scan_start(HeaderScan* scan, SalvageSource* source, uint64_t from)
{
    scan->source = source;
    scan->buffer.clear();
    scan->buffer_start = 0;
    scan->tested_end = from;
    scan->matches.clear();
    scan->next_match = 0;
}

bool header_scan_next(HeaderScan* scan, uint64_t* offset)
{
    while (scan->next_match == scan->matches.size()) {
        scan->matches.clear();
        scan->next_match = 0;
        if (!fill(scan, scan->tested_end))
            return false;
        // Offsets testable in the buffer from tested_end on, two lanes' worth at most.
        const uint64_t start = scan->tested_end - scan->buffer_start;
        uint64_t count = scan->buffer.size() - ENTRY_HEADER_SIZE + 1 - start;
        if (count > 2 * LANE)
            count = 2 * LANE;
        test_lanes(filter_for(scan->source->size), scan->buffer.data() + start, count, scan->tested_end, &scan->matches);
        scan->tested_end += count;
    }
    *offset = scan->matches[scan->next_match++];
    return true;
}
