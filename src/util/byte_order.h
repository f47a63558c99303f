// Little-endian integers read and written one byte at a time, so that every
// on-disk layout (the archive, the recovery record) and every checksum's
// input is the same on any host, aligned or not.
//
// The functions are inline so that scanning loops keep them in registers. A
// file compiled under ULVAR_TARGET_PUSH (util/simd_target.h) must include
// this header before the push, so that the one copy the linker keeps is the
// baseline one.
#pragma once

#include <cstdint>

inline void put_le16(uint8_t* dst, uint16_t value)
{
    dst[0] = static_cast<uint8_t>(value);
    dst[1] = static_cast<uint8_t>(value >> 8);
}

inline void put_le32(uint8_t* dst, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        dst[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void put_le64(uint8_t* dst, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        dst[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint16_t get_le16(const uint8_t* src)
{
    return static_cast<uint16_t>(src[0] | (src[1] << 8));
}

inline uint32_t get_le32(const uint8_t* src)
{
    return static_cast<uint32_t>(src[0]) | static_cast<uint32_t>(src[1]) << 8 |
           static_cast<uint32_t>(src[2]) << 16 | static_cast<uint32_t>(src[3]) << 24;
}

inline uint64_t get_le64(const uint8_t* src)
{
    return static_cast<uint64_t>(get_le32(src)) | static_cast<uint64_t>(get_le32(src + 4)) << 32;
}
