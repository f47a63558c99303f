// The compressor's progress reports: every input byte is reported once, in
// pieces of at most 1 MiB, from whichever thread compresses it, and the
// compressed bytes are exactly those of a run that reports nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/lz_stage.h"
#include "test_support.h"

namespace {

std::atomic<uint64_t> reported_bytes{0};
std::atomic<uint64_t> reported_pieces{0};
std::atomic<uint64_t> largest_piece{0};

void count(uint64_t bytes)
{
    reported_bytes += bytes;
    ++reported_pieces;
    uint64_t seen = largest_piece.load();
    while (bytes > seen && !largest_piece.compare_exchange_weak(seen, bytes)) {
    }
}

// Text that compresses, then bytes that do not: both paths of the encoder.
std::vector<uint8_t> mixed_input(std::size_t text_bytes, std::size_t random_count)
{
    std::vector<uint8_t> input;
    const std::string words = "lorem ipsum dolor sit amet archive damage survive ";
    for (std::size_t i = 0; input.size() < text_bytes; ++i)
        input.push_back(static_cast<uint8_t>(words[(i * 7 + i / 13) % words.size()]));
    std::vector<uint8_t> noise = random_bytes(random_count, 41);
    input.insert(input.end(), noise.begin(), noise.end());
    return input;
}

struct Case {
    int level;
    std::size_t text_bytes, random_count;
};

TEST(LzProgress, ReportsEveryByteAndChangesNothing)
{
    // Level 1 cuts this input into several members, compressed in parallel.
    const std::vector<Case> cases{{1, 3 << 20, 3 << 20}, {6, (5 << 20) / 2, 1 << 20}, {9, 1000, 0}, {6, 0, 0}};
    for (const Case& c : cases) {
        std::vector<uint8_t> input = mixed_input(c.text_bytes, c.random_count);
        uint8_t* quiet = nullptr;
        uint64_t quiet_size = 0;
        ASSERT_EQ(lz_compress_buffer(input.data(), input.size(), c.level, &quiet, &quiet_size), 0);
        reported_bytes = 0;
        reported_pieces = 0;
        largest_piece = 0;
        uint8_t* told = nullptr;
        uint64_t told_size = 0;
        ASSERT_EQ(lz_compress_buffer(input.data(), input.size(), c.level, &told, &told_size, count), 0);
        EXPECT_EQ(std::vector<uint8_t>(told, told + told_size), std::vector<uint8_t>(quiet, quiet + quiet_size))
            << "level " << c.level;
        EXPECT_EQ(reported_bytes.load(), input.size()) << "level " << c.level;
        EXPECT_LE(largest_piece.load(), uint64_t{1} << 20);
        EXPECT_GE(reported_pieces.load(), (input.size() + (1 << 20) - 1) >> 20);
        std::free(quiet);
        std::free(told);
    }
}

}  // namespace
