// CRC-32 (the checksum of crc32.h) of every window of a fixed length in a
// byte stream, at two table lookups per byte: the search for entry headers
// in a damaged archive tries every offset of the file.
//
// The CRC is linear: for inputs of one length, crc(a ^ b) = crc(a) ^ crc(b)
// ^ crc(zeros). So the register of the window one byte further on is the
// register extended by the incoming byte with the outgoing byte's lasting
// effect removed, and that effect depends only on the outgoing byte. Both
// tables are derived from crc32_compute itself.
#pragma once

#include <cstdint>

struct Crc32Window {
    uint64_t length = 0;       // window length in bytes, at least 1
    uint32_t in[256] = {};     // register step for one incoming byte
    uint32_t out[256] = {};    // effect of a byte that leaves the window
    uint32_t offset = 0;       // crc32_compute of `length` zero bytes
};

// Fills the tables for windows of `length` (>= 1) bytes.
void crc32_window_init(Crc32Window* window, uint64_t length);

// Register of the window that starts at bytes (length bytes readable).
uint32_t crc32_window_start(const Crc32Window& window, const uint8_t* bytes);

// Register of the window moved one byte on: `leaving` is its old first byte,
// `entering` the byte just after its old end.
inline uint32_t crc32_window_roll(const Crc32Window& window, uint32_t reg, uint8_t leaving,
                                  uint8_t entering)
{
    return (reg >> 8) ^ window.in[(reg ^ entering) & 0xFFu] ^ window.out[leaving];
}

// crc32_compute of the window whose register this is.
inline uint32_t crc32_window_value(const Crc32Window& window, uint32_t reg)
{
    return reg ^ window.offset;
}
