#include "codec/crc32.h"

#include <array>
#include <cstddef>

#include "codec/crc_fold.h"

namespace {

constexpr int SLICES = 16;

using Crc32Tables = std::array<std::array<uint32_t, 256>, SLICES>;

// Slice 0 is the plain byte table: entry i is i shifted right eight times,
// XORed with the reflected polynomial whenever a 1 bit falls out. Slice k
// holds the contribution of a byte followed by k zero bytes: each further
// slice pushes one zero byte through the byte rule. Built by the compiler,
// so there is nothing to initialise at run time and no first-use race.
constexpr Crc32Tables make_crc32_tables()
{
    Crc32Tables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1u) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        tables[0][i] = value;
    }
    for (int k = 1; k < SLICES; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = tables[k - 1][i];
            tables[k][i] = (prev >> 8) ^ tables[0][prev & 0xFFu];
        }
    return tables;
}

constexpr Crc32Tables CRC32_TABLES = make_crc32_tables();

static_assert(CRC32_TABLES[0][1] == 0x77073096u && CRC32_TABLES[0][255] == 0x2D02EF8Du);

}  // namespace

void crc32_init_table()
{
    // The tables are compile-time constants; kept so that start-up code may
    // call it without caring how the tables came to be.
}

uint32_t crc32_compute(const void* bytes, uint64_t length)
{
    return crc32_best_update()(0xFFFFFFFFu, static_cast<const uint8_t*>(bytes), length) ^ 0xFFFFFFFFu;
}

uint32_t crc32_update_portable(uint32_t reg, const uint8_t* p, uint64_t length)
{
    const auto& t = CRC32_TABLES;
    // Sixteen bytes per step (whole sectors of the recovery record pass
    // through here): the register folds into the first four bytes, every
    // byte is looked up in the slice for its distance from the end of the
    // step, and the contributions combine by XOR (the CRC is linear).
    while (length >= SLICES) {
        const uint32_t a = reg ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
        reg = t[15][a & 0xFFu] ^ t[14][(a >> 8) & 0xFFu] ^ t[13][(a >> 16) & 0xFFu] ^ t[12][a >> 24] ^
              t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^
              t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
        p += SLICES;
        length -= SLICES;
    }
    for (uint64_t i = 0; i < length; ++i)
        reg = (reg >> 8) ^ t[0][(reg ^ p[i]) & 0xFFu];
    return reg;
}
