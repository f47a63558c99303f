#include "codec/crc32.h"

#include <array>
#include <cstddef>

namespace {

// Entry i: i shifted right eight times, XORed with the reflected polynomial
// whenever a 1 bit falls out. Built by the compiler, so there is nothing to
// initialise at run time and no first-use race.
constexpr std::array<uint32_t, 256> make_crc32_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1u) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> CRC32_TABLE = make_crc32_table();

static_assert(CRC32_TABLE[1] == 0x77073096u && CRC32_TABLE[255] == 0x2D02EF8Du);

}  // namespace

void crc32_init_table()
{
    // The table is a compile-time constant; kept so that start-up code may
    // call it without caring how the table came to be.
}

uint32_t crc32_compute(const void* bytes, uint64_t length)
{
    // Only 78-byte entry headers pass through here: the byte-at-a-time rule
    // is fast enough.
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t reg = 0xFFFFFFFFu;
    for (uint64_t i = 0; i < length; ++i)
        reg = (reg >> 8) ^ CRC32_TABLE[(reg ^ p[i]) & 0xFFu];
    return reg ^ 0xFFFFFFFFu;
}
