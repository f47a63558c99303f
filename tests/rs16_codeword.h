// Codewords of the long code for its tests: pieces of equal length in one
// buffer, and a codeword of random data encoded by chunks, with all M
// parity values (the unstored ones too).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "rs/rs16_erasures.h"

struct Pieces {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t*> at;
    Pieces(std::size_t count, std::size_t length) : bytes(count * length), at(count)
    {
        for (std::size_t i = 0; i < count; ++i)
            at[i] = bytes.data() + i * length;
    }
};

struct Codeword {
    Rs16Code code;
    Pieces pieces;  // data, then parity
    Codeword(uint32_t k, uint32_t m, std::size_t bytes, std::mt19937& rng) : pieces(k + m, bytes)
    {
        EXPECT_TRUE(rs16_code(k, m, &code));
        for (uint32_t i = 0; i < k * bytes; ++i)
            pieces.bytes[i] = static_cast<uint8_t>(rng());
        Pieces sum(code.span(), bytes), scratch(code.span(), bytes);
        for (uint32_t c = 0; c < code.chunks(); ++c)
            rs16_encode_chunk(code, c, pieces.at.data() + c * code.span(), sum.at.data(), scratch.at.data(), bytes);
        rs16_encode_finish(code, sum.at.data(), bytes);
        for (uint32_t t = 0; t < m; ++t)
            std::memcpy(pieces.at[k + t], sum.at[t], bytes);
        all_parity = sum.bytes;
    }
    std::vector<uint8_t> all_parity;  // all M parity values, stored or not
};
