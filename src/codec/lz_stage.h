// Whole-buffer lzip compression over lzlib's streaming interface.
//
// Both functions return 0 and hand over a malloc block (free it with
// std::free) with its length, or -1 with nothing allocated. The output of
// lz_compress_buffer is one standard lzip member. Levels 1..9 only; level 0
// never reaches this stage.
#pragma once

#include <cstdint>

int lz_compress_buffer(const uint8_t* input, uint64_t input_length, int level,
                       uint8_t** output, uint64_t* output_length);
int lz_decompress_buffer(const uint8_t* input, uint64_t input_length,
                         uint8_t** output, uint64_t* output_length);

// As lz_decompress_buffer, but fails with LZ_OUTPUT_TOO_LONG (nothing
// allocated) as soon as the output would exceed max_output bytes: a reader
// that knows how long the content must be never lets a small member expand
// without bound, and learns that the member holds more than it should.
constexpr int LZ_OUTPUT_TOO_LONG = -2;
int lz_decompress_buffer_limited(const uint8_t* input, uint64_t input_length, uint64_t max_output,
                                 uint8_t** output, uint64_t* output_length);
