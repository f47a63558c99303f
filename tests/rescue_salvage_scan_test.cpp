// The search for entry headers: the sliding-window CRC-32 against the plain
// one at every offset, and the scanner's offsets against a brute-force test
// of every offset of a file larger than its read chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/crc32.h"
#include "codec/crc32_window.h"
#include "extract_fixture.h"
#include "rescue/salvage_scan.h"
#include "rescue/salvage_source.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Crc32Window, RollingRegisterMatchesThePlainCrcAtEveryOffset)
{
    const Bytes data = random_bytes(3000, 5);
    for (uint64_t length : {uint64_t{1}, uint64_t{4}, uint64_t{78}, uint64_t{1000}}) {
        SCOPED_TRACE(length);
        Crc32Window window;
        crc32_window_init(&window, length);
        uint32_t reg = crc32_window_start(window, data.data());
        for (uint64_t i = 0; i + length <= data.size(); ++i) {
            ASSERT_EQ(crc32_window_value(window, reg), crc32_compute(data.data() + i, length)) << i;
            if (i + length < data.size())
                reg = crc32_window_roll(window, reg, data[i], data[i + length]);
        }
    }
}

// Every offset whose 78 bytes have the CRC-32 stored in the 4 bytes after them.
std::vector<uint64_t> brute_force_matches(const Bytes& data)
{
    std::vector<uint64_t> offsets;
    for (uint64_t i = 0; i + ENTRY_HEADER_SIZE <= data.size(); ++i)
        if (crc32_compute(data.data() + i, 78) == get_le32(data.data() + i + 78))
            offsets.push_back(i);
    return offsets;
}

std::vector<uint64_t> scanned(SalvageSource* source, uint64_t from)
{
    std::vector<uint64_t> offsets;
    HeaderScan scan;
    header_scan_start(&scan, source, from);
    uint64_t offset = 0;
    while (header_scan_next(&scan, &offset))
        offsets.push_back(offset);
    return offsets;
}

TEST(HeaderScan, FindsEveryMatchingOffsetInOrderAcrossReadChunks)
{
    const uint64_t chunk = uint64_t{1} << 20;  // the scanner's read size
    const uint64_t size = chunk + 300000;
    const Bytes header = raw_entry_bytes(raw_file_entry("x", bytes_of("payload")));
    // A search from 0 tests offsets up to chunk - 82 in its first read and
    // goes on from chunk - 81 in the next: a header at each side of that
    // seam, one across it, and headers at the start, back to back, and
    // flush with the end of the file.
    for (uint64_t seam : {chunk - 83, chunk - 82, chunk - 81, chunk - 40}) {
        SCOPED_TRACE(seam);
        Bytes data = random_bytes(size, 6);
        const std::vector<uint64_t> planted = {0, 1000, 1000 + 82, seam, chunk + 500, size - 82};
        for (uint64_t at : planted)
            std::copy(header.begin(), header.begin() + ENTRY_HEADER_SIZE,
                      data.begin() + static_cast<long>(at));
        // Zeros and constant bytes are where a careless filter would stumble.
        std::fill_n(data.begin() + 5000, 4000, 0);
        std::fill_n(data.begin() + 20000, 4000, 0x01);

        TempDir dir;
        write_file(dir / "file", data);
        SalvageSource source;
        std::string problem;
        ASSERT_TRUE(open_salvage_source((dir / "file").c_str(), &source, &problem)) << problem;

        const std::vector<uint64_t> expected = brute_force_matches(data);
        for (uint64_t at : planted)
            EXPECT_NE(std::find(expected.begin(), expected.end(), at), expected.end()) << at;
        EXPECT_EQ(scanned(&source, 0), expected);

        // Started anywhere, it reports exactly the matches from there on.
        for (uint64_t from : {uint64_t{1}, uint64_t{1001}, seam, seam + 1, size - 82, size - 81}) {
            SCOPED_TRACE(from);
            std::vector<uint64_t> tail;
            for (uint64_t at : expected)
                if (at >= from)
                    tail.push_back(at);
            EXPECT_EQ(scanned(&source, from), tail);
        }
        EXPECT_EQ(source.error, 0);
    }
}

TEST(HeaderScan, FileShorterThanAHeaderHasNoMatch)
{
    TempDir dir;
    write_file(dir / "short", Bytes(81, 0));
    SalvageSource source;
    std::string problem;
    ASSERT_TRUE(open_salvage_source((dir / "short").c_str(), &source, &problem)) << problem;
    EXPECT_EQ(scanned(&source, 0), std::vector<uint64_t>{});
}

}  // namespace
