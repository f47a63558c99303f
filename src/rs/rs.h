// Systematic Reed-Solomon code over GF(256) (field polynomial 0x11D, alpha = 2),
// 255-byte codewords, generator roots alpha^0 .. alpha^(P-1), P even, 0..32.
//
// A block of d < k = 255 - P data bytes is completed with zeros AFTER its data
// (between data and parity); the zero fill is never stored. A payload is cut
// into blocks of k bytes (the last holds the rest), each stored as its data
// followed by its P parity bytes; P = 0 stores the payload as it is.
//
// Pure functions: no allocation, no I/O; the only state is the lookup tables,
// built on first use. Invalid parity counts and sizes fail before any data is
// touched. A block decodes only when its corrected codeword has zero
// syndromes; nothing is ever repaired partially.
#pragma once

#include <cstdint>

constexpr int RS_BLOCK_SIZE = 255;
constexpr unsigned RS_PRIM_POLY = 0x11D;
constexpr int RS_MAX_PARITY = 32;

void rs_init_tables();

// 8 * level for level 0..4, -1 otherwise.
int rs_parity_for_level(unsigned level);

// size when parity is 0; 0 for an invalid parity or an empty payload;
// otherwise size + ceil(size / (255 - parity)) * parity. Saturates at
// UINT64_MAX, a size no real file can have, instead of wrapping.
uint64_t rs_encoded_size(uint64_t size, int parity);

// Writes d + parity bytes (data, then parity); d <= 255 - parity, also when
// parity is 0. 0, or -1 for a bad parity or d.
int rs_encode_block(const uint8_t* data, int d, int parity, uint8_t* out);

// Encodes the payload into out (rs_encoded_size bytes); returns the bytes
// written, 0 for an invalid parity or a size whose encoded size saturates.
uint64_t rs_encode(const uint8_t* payload, uint64_t size, int parity, uint8_t* out);

// Decodes one stored block of block_size = d + parity bytes into d bytes of out
// (d <= 255 - parity when parity > 0). corrected (may be null) receives the number of byte
// positions changed, parity positions included; nothing is written to it on
// failure.
int rs_decode_block(const uint8_t* block, int block_size, int d, int parity,
                    uint8_t* out, int* corrected);

// Decodes a whole stored payload into payload_size bytes of out; fails as soon
// as one block cannot be corrected (out then holds a partial result the caller
// discards), and at once when stored_size is not rs_encoded_size(payload_size)
// or that size saturates. corrected (may be null) receives the sum over all
// blocks on success, saturating at INT_MAX.
int rs_decode(const uint8_t* stored, uint64_t stored_size, uint64_t payload_size,
              int parity, uint8_t* out, int* corrected);
