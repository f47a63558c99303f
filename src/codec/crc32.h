// CRC-32 (ISO-HDLC / IEEE 802.3, reflected polynomial 0xEDB88320, initial and
// final XOR 0xFFFFFFFF). Protects every entry header. crc32("123456789") is
// 0xCBF43926; over zero bytes it is 0.
#pragma once

#include <cstdint>

void crc32_init_table();
uint32_t crc32_compute(const void* bytes, uint64_t length);
