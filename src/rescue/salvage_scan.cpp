#include "rescue/salvage_scan.h"

#include "archive/format.h"
#include "codec/crc32_window.h"

namespace {

constexpr uint64_t CRC_SPAN = 78;  // bytes under the header CRC-32
// Large enough that re-reading the 81-byte overlap of each refill costs
// nothing, small enough to be no memory concern.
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

// Makes the buffer hold the 82 bytes at the scan's position; false at the
// end of the file or on a read error.
bool fill(HeaderScan* scan)
{
    const uint64_t need_end = scan->position + ENTRY_HEADER_SIZE;
    if (need_end > scan->source->size)
        return false;
    if (scan->position >= scan->buffer_start &&
        need_end <= scan->buffer_start + scan->buffer.size())
        return true;
    const uint64_t length = bytes_at(*scan->source, scan->position, CHUNK);
    scan->buffer.resize(length);
    scan->buffer_start = scan->position;
    if (!read_source(scan->source, scan->position, scan->buffer.data(), length)) {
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
    scan->position = from;
    scan->reg_valid = false;
}

bool header_scan_next(HeaderScan* scan, uint64_t* offset)
{
    const Crc32Window& window = header_window();
    while (fill(scan)) {
        const uint8_t* base = scan->buffer.data();
        const uint64_t start = scan->position - scan->buffer_start;
        const uint64_t end = scan->buffer.size() - ENTRY_HEADER_SIZE;  // last offset testable here
        uint32_t reg = scan->reg_valid ? scan->reg : crc32_window_start(window, base + start);
        for (uint64_t i = start; i <= end; ++i) {
            const uint8_t* p = base + i;
            const bool match = crc32_window_value(window, reg) == get_le32(p + CRC_SPAN);
            // Window [i + 1, i + 79): p[78] is inside this header's 82 bytes.
            reg = crc32_window_roll(window, reg, p[0], p[CRC_SPAN]);
            if (match) {
                scan->position = scan->buffer_start + i + 1;
                scan->reg = reg;
                scan->reg_valid = true;
                *offset = scan->buffer_start + i;
                return true;
            }
        }
        scan->position = scan->buffer_start + end + 1;
        scan->reg = reg;
        scan->reg_valid = true;
    }
    return false;
}
