// CRC-16/CCITT-FALSE (IBM-3740): polynomial 0x1021, most significant bit
// first, initial value 0xFFFF, no reflection, no final XOR. Protects every
// entry blob. crc16("123456789") is 0x29B1; over zero bytes it is 0xFFFF.
// bytes may be null when length is 0.
#pragma once

#include <cstdint>

uint16_t crc16_compute(const void* bytes, uint64_t length);

// Continues a CRC over more bytes: crc16_update(crc16_compute(a), b) is
// the CRC of a followed by b, and crc16_update(0xFFFF, a) that of a.
uint16_t crc16_update(uint16_t crc, const void* bytes, uint64_t length);

// The register after count zero bytes, from crc: crc16_update(crc, zeros,
// count) in time logarithmic in count. With the linearity of the CRC this
// gives the CRC of a long message after a change to a short piece of it:
// crc16(m ^ d) = crc16(m) ^ crc16_zeros(crc16_update(0, piece of d), bytes
// after the piece).
uint16_t crc16_zeros(uint16_t crc, uint64_t count);
