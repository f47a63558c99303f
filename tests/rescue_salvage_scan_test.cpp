// The search for entry headers: the sliding-window CRC-32 against the plain
// one at every offset, and the scanner's offsets, in a file larger than its
// read chunk, against a brute-force test of every offset and against
// headers planted sound and damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/crc32.h"
#include "codec/crc32_window.h"
#include "extract_fixture.h"
#include "rescue/salvage/salvage_header_fix.h"
#include "rescue/salvage/salvage_scan.h"
#include "rescue/salvage/salvage_source.h"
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

// Every offset whose 82 bytes pass the CRC-32.
std::vector<uint64_t> brute_force_matches(const Bytes& data)
{
    std::vector<uint64_t> offsets;
    for (uint64_t i = 0; i + ENTRY_HEADER_SIZE <= data.size(); ++i)
        if (header_syndrome(data.data() + i) == 0)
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

std::vector<uint64_t> from_on(const std::vector<uint64_t>& offsets, uint64_t from)
{
    std::vector<uint64_t> tail;
    for (uint64_t at : offsets)
        if (at >= from)
            tail.push_back(at);
    return tail;
}

TEST(HeaderScan, FindsEverySoundAndCorrectableHeaderInOrderAcrossReadChunks)
{
    const uint64_t chunk = uint64_t{1} << 20;  // the scanner's read size
    const uint64_t size = chunk + 300000;
    Bytes header = raw_entry_bytes(raw_file_entry("x", bytes_of("payload")));
    header.resize(ENTRY_HEADER_SIZE);
    Bytes one_bit = header, two_bits = header;
    one_bit[40] ^= 0x10;
    two_bits[3] ^= 0x01;
    two_bits[80] ^= 0x80;
    // A search from 0 tests offsets up to chunk - 82 in its first read and
    // goes on from chunk - 81 in the next: a header at each side of that
    // seam, one across it, and headers at the start, back to back, and
    // flush with the end of the file; damaged ones among them.
    for (uint64_t seam : {chunk - 83, chunk - 82, chunk - 81, chunk - 40}) {
        SCOPED_TRACE(seam);
        Bytes data = random_bytes(size, 6);
        const std::vector<std::pair<uint64_t, const Bytes*>> planted = {
            {0, &header},        {1000, &one_bit},         {1000 + 82, &header},
            {seam, &two_bits},   {chunk + 500, &header},   {chunk + 700, &one_bit},
            {size - 82, &header}};
        for (const auto& [at, bytes] : planted)
            std::copy(bytes->begin(), bytes->end(), data.begin() + static_cast<long>(at));
        // Zeros and constant bytes are where a careless filter would stumble.
        std::fill_n(data.begin() + 5000, 4000, 0);
        std::fill_n(data.begin() + 20000, 4000, 0x01);

        TempDir dir;
        write_file(dir / "file", data);
        SalvageSource source;
        std::string problem;
        ASSERT_TRUE(open_salvage_source((dir / "file").c_str(), &source, &problem)) << problem;

        const std::vector<uint64_t> found = scanned(&source, 0);
        ASSERT_TRUE(std::is_sorted(found.begin(), found.end()));
        ASSERT_EQ(std::adjacent_find(found.begin(), found.end()), found.end());
        for (uint64_t at : brute_force_matches(data))
            EXPECT_TRUE(std::binary_search(found.begin(), found.end(), at)) << "sound header missed at " << at;
        for (const auto& [at, bytes] : planted)
            EXPECT_TRUE(std::binary_search(found.begin(), found.end(), at)) << "planted header missed at " << at;
        for (uint64_t at : found) {
            const uint32_t syndrome = header_syndrome(data.data() + at);
            EXPECT_TRUE(syndrome == 0 || syndrome_correctable(syndrome)) << at;
        }

        // Started anywhere, it reports exactly the same offsets from there on.
        for (uint64_t from : {uint64_t{1}, uint64_t{1001}, seam, seam + 1, size - 82, size - 81}) {
            SCOPED_TRACE(from);
            EXPECT_EQ(scanned(&source, from), from_on(found, from));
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
