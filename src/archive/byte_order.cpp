// Little-endian integers, one byte at a time, so that the archive layout never
// depends on the host.
#include "archive/format.h"

void put_le16(uint8_t* dst, uint16_t value)
{
    dst[0] = static_cast<uint8_t>(value);
    dst[1] = static_cast<uint8_t>(value >> 8);
}

void put_le32(uint8_t* dst, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        dst[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_le64(uint8_t* dst, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        dst[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t get_le16(const uint8_t* src)
{
    return static_cast<uint16_t>(src[0] | (src[1] << 8));
}

uint32_t get_le32(const uint8_t* src)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | src[i];
    return value;
}

uint64_t get_le64(const uint8_t* src)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | src[i];
    return value;
}
