// The CRC registers of crc32.h and crc16.h advanced over bytes in two ways:
// the byte tables (the portable path, any length) and carry-less folding
// (PCLMULQDQ on 16-byte lanes, VPCLMULQDQ on four lanes at once), chosen at
// run time through cpu_features. Every path gives the same register.
//
// The registers here are raw: CRC-32's is neither complemented on entry nor
// on exit (crc32_compute does both), CRC-16's is the one of crc16_update.
//
// Folding: the message is a polynomial over GF(2), and the CRC its value
// times x^w modulo the generator P (w the CRC's width). A 128-bit piece X
// that lies D bits before another piece Y contributes X x^D to it; with X
// split into halves X = H x^64 + L, X x^D is congruent to H (x^(D+64) mod
// P) + L (x^D mod P), two carry-less products of at most 64 + w bits, which
// are added into Y. What is left after the last fold is a 128-bit piece
// congruent to the whole message; the tables finish it and the tail.
#pragma once

#include <cstdint>

uint32_t crc32_update_portable(uint32_t reg, const uint8_t* p, uint64_t length);
uint16_t crc16_update_portable(uint16_t reg, const uint8_t* p, uint64_t length);

// Need PCLMUL and SSSE3 (crc32_fold_available); below 64 bytes they run the
// tables.
uint32_t crc32_update_pclmul(uint32_t reg, const uint8_t* p, uint64_t length);
uint16_t crc16_update_pclmul(uint16_t reg, const uint8_t* p, uint64_t length);
// Need VPCLMULQDQ and AVX-512 besides; below 256 bytes they run the PCLMUL
// kernels.
uint32_t crc32_update_vpclmul(uint32_t reg, const uint8_t* p, uint64_t length);
uint16_t crc16_update_vpclmul(uint16_t reg, const uint8_t* p, uint64_t length);

// The CPU features each folding kernel needs.
uint32_t crc_fold_pclmul_features();
uint32_t crc_fold_vpclmul_features();

using Crc32Update = uint32_t (*)(uint32_t, const uint8_t*, uint64_t);
using Crc16Update = uint16_t (*)(uint16_t, const uint8_t*, uint64_t);
// The fastest kernels this process may use, chosen once.
Crc32Update crc32_best_update();
Crc16Update crc16_best_update();
