#include "codec/crc16.h"

#include <array>
#include <cstddef>

#include "codec/crc_fold.h"

namespace {

constexpr int SLICES = 16;

using Crc16Tables = std::array<std::array<uint16_t, 256>, SLICES>;

// Slice k holds the register contribution of byte b followed by k zero
// bytes, starting from a zero register. Slice 0 is the plain byte table:
// i << 8 shifted left eight times, XORed with 0x1021 whenever bit 15 falls
// out. Each further slice pushes one zero byte through the byte rule.
constexpr Crc16Tables make_crc16_tables()
{
    Crc16Tables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 0x8000u) ? ((value << 1) ^ 0x1021u) & 0xFFFFu : (value << 1) & 0xFFFFu;
        tables[0][i] = static_cast<uint16_t>(value);
    }
    for (int k = 1; k < SLICES; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = tables[k - 1][i];
            tables[k][i] = static_cast<uint16_t>(((prev << 8) ^ tables[0][prev >> 8]) & 0xFFFFu);
        }
    }
    return tables;
}

constexpr Crc16Tables CRC16_TABLES = make_crc16_tables();

static_assert(CRC16_TABLES[0][1] == 0x1021u && CRC16_TABLES[0][255] == 0x1EF0u);

inline uint32_t crc16_byte(uint32_t reg, uint8_t byte)
{
    return ((reg << 8) ^ CRC16_TABLES[0][((reg >> 8) ^ byte) & 0xFFu]) & 0xFFFFu;
}

}  // namespace

namespace {

// a * b mod (x^16 + x^12 + x^5 + 1) over GF(2).
uint16_t crc16_mulmod(uint16_t a, uint16_t b)
{
    uint32_t product = 0;
    for (int bit = 15; bit >= 0; --bit) {
        product <<= 1;
        if (product & 0x10000u)
            product ^= 0x11021u;
        if (b >> bit & 1u)
            product ^= a;
    }
    return static_cast<uint16_t>(product);
}

}  // namespace

uint16_t crc16_zeros(uint16_t crc, uint64_t count)
{
    // A zero byte multiplies the register by x^8: raise x^8 to the count.
    uint16_t factor = 1;
    uint16_t power = 0x0100;
    for (uint64_t n = count; n != 0; n >>= 1) {
        if (n & 1)
            factor = crc16_mulmod(factor, power);
        power = crc16_mulmod(power, power);
    }
    return crc16_mulmod(crc, factor);
}

uint16_t crc16_compute(const void* bytes, uint64_t length)
{
    return crc16_update(0xFFFF, bytes, length);
}

uint16_t crc16_update(uint16_t crc, const void* bytes, uint64_t length)
{
    return crc16_best_update()(crc, static_cast<const uint8_t*>(bytes), length);
}

uint16_t crc16_update_portable(uint16_t crc, const uint8_t* p, uint64_t length)
{
    uint32_t reg = crc;
    const auto& t = CRC16_TABLES;
    // Sixteen bytes per step: the register folds into the first two bytes,
    // and every byte is then looked up in the slice for its distance from
    // the end of the step; the contributions combine by XOR (the CRC is linear).
    while (length >= SLICES) {
        reg = t[15][p[0] ^ (reg >> 8)] ^ t[14][p[1] ^ (reg & 0xFFu)] ^ t[13][p[2]] ^ t[12][p[3]] ^
              t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^
              t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
        p += SLICES;
        length -= SLICES;
    }
    for (uint64_t i = 0; i < length; ++i)
        reg = crc16_byte(reg, p[i]);
    return static_cast<uint16_t>(reg);
}
