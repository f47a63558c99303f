// The record's header and geometry: every field is checked before it can
// drive a size or a loop, and protect's layout keeps to its share.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "archive/format.h"
#include "codec/crc32.h"
#include "rescue/record_format.h"

namespace {

RecordHeader sample()
{
    RecordHeader h;
    h.geometry = choose_geometry(4718592, 4096, 7);
    for (int i = 0; i < 32; ++i)
        h.archive_hash[i] = static_cast<uint8_t>(i * 7 + 1);
    h.record_id = compute_record_id(h);
    return h;
}

TEST(RecordHeader, RoundTripsAndEveryFlippedBitIsRefused)
{
    const RecordHeader h = sample();
    uint8_t bytes[RECORD_HEADER_SIZE];
    encode_header(h, bytes);
    RecordHeader back;
    ASSERT_TRUE(decode_header(bytes, &back));
    EXPECT_EQ(back.geometry.archive_length, h.geometry.archive_length);
    EXPECT_EQ(back.geometry.rows, h.geometry.rows);
    EXPECT_EQ(std::memcmp(back.archive_hash, h.archive_hash, 32), 0);
    EXPECT_EQ(back.record_id, h.record_id);
    for (int bit = 0; bit < RECORD_HEADER_SIZE * 8; ++bit) {
        uint8_t damaged[RECORD_HEADER_SIZE];
        std::memcpy(damaged, bytes, sizeof bytes);
        damaged[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(decode_header(damaged, &back)) << "bit " << bit;
    }
}

// Headers whose CRC is right but whose fields disagree, as a hostile or
// buggy writer could make them: all refused.
TEST(RecordHeader, FieldsThatDisagreeAreRefusedEvenWithAGoodChecksum)
{
    const RecordHeader h = sample();
    const struct {
        const char* name;
        std::function<void(uint8_t*)> edit;
    } cases[] = {
        {"sector 1000", [](uint8_t* b) { put_le32(b + 12, 1000); }},
        {"sector 256", [](uint8_t* b) { put_le32(b + 12, 256); }},
        {"sector 2^17", [](uint8_t* b) { put_le32(b + 12, 1u << 17); }},
        {"empty archive", [](uint8_t* b) { put_le64(b + 16, 0); }},
        {"archive too large", [](uint8_t* b) { put_le64(b + 16, RECORD_MAX_ARCHIVE + 1); }},
        {"no data layers", [](uint8_t* b) { put_le16(b + 24, 0); }},
        {"checksum layers", [](uint8_t* b) { put_le16(b + 26, 2); }},
        {"no parity", [](uint8_t* b) { put_le16(b + 28, 0); }},
        {"codeword over 255", [](uint8_t* b) { put_le16(b + 28, 255); }},
        {"leaf rows", [](uint8_t* b) { put_le16(b + 30, 1); }},
        {"rows", [](uint8_t* b) { put_le64(b + 32, get_le64(b + 32) + 1); }},
        {"rows huge", [](uint8_t* b) { put_le64(b + 32, ~uint64_t{0}); }},
        {"version", [](uint8_t* b) { put_le16(b + 8, 2); }},
        {"magic", [](uint8_t* b) { b[0] = 'X'; }},
        {"record id", [](uint8_t* b) { b[72] ^= 1; }},
    };
    for (const auto& c : cases) {
        uint8_t bytes[RECORD_HEADER_SIZE];
        encode_header(h, bytes);
        c.edit(bytes);
        put_le32(bytes + 80, crc32_compute(bytes, 80));
        RecordHeader back;
        EXPECT_FALSE(decode_header(bytes, &back)) << c.name;
    }
}

TEST(RecordHeader, FrameHeadersRoundTripAndRefuseDamage)
{
    FrameHeader f{0x1122334455667788u, 987654321u, 4096, 0xCAFEBABEu};
    uint8_t bytes[RECORD_FRAME_HEADER];
    encode_frame_header(f, bytes);
    FrameHeader back;
    ASSERT_TRUE(decode_frame_header(bytes, &back));
    EXPECT_EQ(back.record_id, f.record_id);
    EXPECT_EQ(back.slot, f.slot);
    EXPECT_EQ(back.payload_length, f.payload_length);
    EXPECT_EQ(back.payload_crc, f.payload_crc);
    for (int bit = 0; bit < RECORD_FRAME_HEADER * 8; ++bit) {
        uint8_t damaged[RECORD_FRAME_HEADER];
        std::memcpy(damaged, bytes, sizeof bytes);
        damaged[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(decode_frame_header(damaged, &back)) << "bit " << bit;
    }
}

uint64_t share(uint64_t length, int percent)
{
    return length * percent / 100;
}

// For archives from one sector to terabytes: the layout is consistent, the
// record fits its share whenever the share holds any parity at all, and no
// other number of layers would give more parity sectors within the share.
TEST(RecordGeometry, ProtectsWithTheMostParityThatFitsTheShare)
{
    const struct {
        uint64_t length;
        uint32_t sector;
        int percent;
    } cases[] = {
        {1, 4096, 10},           {18, 512, 1},          {4096, 4096, 10},      {300000, 4096, 7},
        {4718592, 4096, 7},      {4718592, 512, 7},     {4718592, 65536, 7},   {536870912, 4096, 7},
        {536870912, 4096, 1},    {536870912, 4096, 100}, {1000000007, 1024, 33}, {uint64_t{1} << 40, 4096, 10},
        {RECORD_MAX_ARCHIVE, 65536, 100}, {123456789, 2048, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, " + std::to_string(c.sector) + ", " +
                     std::to_string(c.percent) + "%");
        const RecordGeometry g = choose_geometry(c.length, c.sector, c.percent);
        ASSERT_TRUE(geometry_consistent(g));
        EXPECT_GE(g.parity_layers, 1);
        EXPECT_LE(g.codeword_length(), 255);
        const uint64_t f = g.slot_size();
        auto fits = [&](int k, int m) {
            const uint64_t rows = (g.data_sectors() + k - 1) / k;
            const int c_layers = static_cast<int>((4 * static_cast<uint64_t>(k) + c.sector - 1) / c.sector);
            return k + c_layers + m <= 255 && ((c_layers + m) * rows + 3) * f <= share(c.length, c.percent);
        };
        if (!fits(g.data_layers, g.parity_layers)) {
            // Only a share too small for one parity layer may be exceeded.
            for (int k = 1; k <= 253 && static_cast<uint64_t>(k) <= g.data_sectors(); ++k)
                EXPECT_FALSE(fits(k, 1)) << "k = " << k;
            continue;
        }
        EXPECT_LE(g.record_length(), share(c.length, c.percent));
        const uint64_t best = static_cast<uint64_t>(g.parity_layers) * g.rows;
        for (int k = 1; k <= 253 && static_cast<uint64_t>(k) <= g.data_sectors(); ++k) {
            const uint64_t rows = (g.data_sectors() + k - 1) / k;
            int m = 0;
            while (fits(k, m + 1))
                ++m;
            EXPECT_LE(static_cast<uint64_t>(m) * rows, best) << "k = " << k << " gives more parity";
        }
    }
}

}  // namespace
