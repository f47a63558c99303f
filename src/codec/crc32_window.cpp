#include "codec/crc32_window.h"

#include <vector>

#include "codec/crc32.h"

// The register is the CRC without its initial and final inversion (start 0,
// no final XOR): crc32_compute(x) = register(x) ^ crc32_compute(zeros of x's
// length), which is what crc32_window_value undoes.
void crc32_window_init(Crc32Window* window, uint64_t length)
{
    window->length = length;
    std::vector<uint8_t> bytes(length + 1, 0);
    const uint32_t zero_one = crc32_compute(bytes.data(), 1);
    const uint32_t zero_long = crc32_compute(bytes.data(), length + 1);
    window->offset = crc32_compute(bytes.data(), length);
    for (unsigned b = 0; b < 256; ++b) {
        bytes[0] = static_cast<uint8_t>(b);
        // One byte into a zero register: the table row of b.
        window->in[b] = crc32_compute(bytes.data(), 1) ^ zero_one;
        // b followed by `length` zeros: what b still contributes once the
        // window has moved past it.
        window->out[b] = crc32_compute(bytes.data(), length + 1) ^ zero_long;
    }
}

uint32_t crc32_window_start(const Crc32Window& window, const uint8_t* bytes)
{
    return crc32_compute(bytes, window.length) ^ window.offset;
}
