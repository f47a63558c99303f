// The record's header and geometry: every field is checked before it can
// drive a size or a loop, and protect's layout keeps to its share.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "archive/format.h"
#include "codec/crc32.h"
#include "rescue/record/record_format.h"
#include "rescue/record/record_structure.h"
#include "util/byte_order.h"

namespace {

RecordHeader sample(uint16_t version = RECORD_VERSION_1)
{
    RecordHeader h;
    h.geometry = choose_geometry(4718592, 4096, 7);
    h.version = version;
    if (version == RECORD_VERSION) {
        h.structure_length = 40 + 12 * 5;
        h.structure_crc = 0x12345678;
    }
    for (int i = 0; i < 32; ++i)
        h.archive_hash[i] = static_cast<uint8_t>(i * 7 + 1);
    h.record_id = compute_record_id(h);
    return h;
}

// Both kinds: the first ends at byte 84, the second, with the structure
// section's length and CRC, at 96.
TEST(RecordHeader, RoundTripsAndEveryFlippedBitIsRefused)
{
    for (const auto& [version, size] : {std::pair{RECORD_VERSION_1, RECORD_HEADER_SIZE_V1},
                                        std::pair{RECORD_VERSION, RECORD_HEADER_SIZE}}) {
        SCOPED_TRACE(version);
        const RecordHeader h = sample(version);
        uint8_t bytes[RECORD_HEADER_SIZE] = {};
        encode_header(h, bytes);
        RecordHeader back;
        ASSERT_TRUE(decode_header(bytes, &back));
        EXPECT_EQ(back.version, version);
        EXPECT_EQ(back.geometry.archive_length, h.geometry.archive_length);
        EXPECT_EQ(back.geometry.rows, h.geometry.rows);
        EXPECT_EQ(std::memcmp(back.archive_hash, h.archive_hash, 32), 0);
        EXPECT_EQ(back.record_id, h.record_id);
        EXPECT_EQ(back.structure_length, h.structure_length);
        EXPECT_EQ(back.structure_crc, h.structure_crc);
        // Two copies of one 4096-byte slot each, or none.
        EXPECT_EQ(back.geometry.structure_slots, version == RECORD_VERSION ? 2u : 0u);
        EXPECT_EQ(back.geometry.slots(), back.geometry.frames() + 3 + back.geometry.structure_slots);
        for (int bit = 0; bit < size * 8; ++bit) {
            uint8_t damaged[RECORD_HEADER_SIZE];
            std::memcpy(damaged, bytes, sizeof bytes);
            damaged[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
            EXPECT_FALSE(decode_header(damaged, &back)) << "bit " << bit;
        }
    }
}

// A structure section longer than an archive of N bytes could need (12
// bytes per entry of at least 83 bytes, after 40) or of a length no count
// gives is refused with a good CRC.
TEST(RecordHeader, StructureLengthsAnArchiveCannotHaveAreRefused)
{
    const RecordHeader base = sample(RECORD_VERSION);
    const uint64_t most = 40 + 12 * (base.geometry.archive_length / 83);
    for (const auto& [length, valid] : {std::pair<uint64_t, bool>{40, true}, {52, true}, {most, true},
                                        {0, false}, {39, false}, {41, false}, {most + 12, false},
                                        {uint64_t{1} << 60, false}}) {
        SCOPED_TRACE(length);
        RecordHeader h = base;
        h.structure_length = length;
        uint8_t bytes[RECORD_HEADER_SIZE] = {};
        encode_header(h, bytes);
        RecordHeader back;
        EXPECT_EQ(decode_header(bytes, &back), valid);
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

namespace {

// The default sector size: small archives get smaller sectors, because with
// 4096 bytes their share pays for little beyond the header copies and the
// checksums; large ones keep 4096. The expected sizes were worked out apart
// from the code, from the layout rules (stretch = (m R - 1) S, the record
// within the share).
TEST(RecordGeometry, DefaultSectorSizeBuysTheLongestStretchForItsSize)
{
    const struct {
        uint64_t length;
        int percent;
        uint32_t sector;
        const char* why;
    } cases[] = {
        {20000, 7, 512, "no size repairs a stretch: the smallest record"},
        {59514, 7, 512, "only 512 repairs a stretch (1024 bytes)"},
        {269191, 7, 512, "12288 bytes at 512, 11264 at 1024 (under 15/16 of it), none at 4096"},
        {316922, 7, 1024, "15360 bytes at 1024, 14848 at 512, 10240 at 2048, none at 4096"},
        {607223, 7, 1024, "32768 at 1024 and 512, 26624 at 2048"},
        {1122494, 7, 1024, "65536 at 1024, 59392 at 2048 (under 15/16 of it)"},
        {2200000, 7, 2048, "131072 at 2048 is within 15/16 of 132096 at 1024; 118784 at 4096 is not"},
        {1500000, 1, 512, "4096's one parity layer would exceed the 1% share"},
        {4702608, 1, 1024, "only 1024 fits parity into the share"},
        {4702608, 7, 4096, "282624 at 4096 against 291840 at 1024"},
        {uint64_t{1} << 30, 1, 4096, "large archives keep 4096"},
        {uint64_t{1} << 30, 100, 4096, "large archives keep 4096"},
        {RECORD_MAX_ARCHIVE, 7, 4096, "the largest archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes at " + std::to_string(c.percent) + "%: " + c.why);
        EXPECT_EQ(default_sector_size(c.length, c.percent), c.sector);
    }
    // Whatever the length, the default is one of the four sizes and repairs
    // at least 15/16 of the stretch of a 4096-byte layout that keeps its share.
    for (uint64_t length = 1; length < (uint64_t{1} << 36); length = length * 3 + 7)
        for (int percent : {1, 5, 10, 50, 100}) {
            const uint32_t s = default_sector_size(length, percent);
            ASSERT_TRUE(s == 512 || s == 1024 || s == 2048 || s == 4096) << length;
            const RecordGeometry chosen = choose_geometry(length, s, percent);
            const RecordGeometry old = choose_geometry(length, 4096, percent);
            if (old.record_length() <= share(length, percent)) {
                EXPECT_GE(repairable_stretch(chosen) * 16, repairable_stretch(old) * 15) << length << " " << percent;
            }
        }
}

}  // namespace

namespace {

ArchiveStructure sample_structure()
{
    ArchiveStructure s;
    encode_archive_header(3, s.archive_header);
    s.entries = {{16, 0x11111111}, {200, 0x22222222}, {5000, 0x33333333}};
    s.end_marker = 9000;
    return s;
}

}  // namespace

// The structure section reads back as written; counts, offsets and an end
// marker that no archive of that length can have are refused before they
// size anything.
TEST(RecordStructure, RoundTripsAndRefusesWhatNoArchiveHas)
{
    const ArchiveStructure s = sample_structure();
    const std::vector<uint8_t> bytes = encode_structure(s);
    ASSERT_EQ(bytes.size(), 40u + 12 * 3);
    ArchiveStructure back;
    ASSERT_TRUE(decode_structure(bytes, 9002, &back));
    EXPECT_EQ(std::memcmp(back.archive_header, s.archive_header, 16), 0);
    EXPECT_EQ(back.end_marker, 9000u);
    ASSERT_EQ(back.entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.entries[i].offset, s.entries[i].offset);
        EXPECT_EQ(back.entries[i].crc, s.entries[i].crc);
    }

    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        uint64_t archive_length;
    } cases[] = {
        {"magic", [](std::vector<uint8_t>& b) { b[0] ^= 1; }, 9002},
        {"count beyond the bytes", [](std::vector<uint8_t>& b) { put_le64(b.data() + 32, 4); }, 9002},
        {"count of 2^61", [](std::vector<uint8_t>& b) { put_le64(b.data() + 32, uint64_t{1} << 61); }, 9002},
        {"bytes beyond the count", [](std::vector<uint8_t>& b) { b.resize(b.size() + 12); }, 9002},
        {"end marker past the archive", [](std::vector<uint8_t>&) {}, 9001},
        {"end marker inside the archive header", [](std::vector<uint8_t>& b) { put_le64(b.data() + 24, 8); }, 9002},
        {"offsets out of order", [](std::vector<uint8_t>& b) { put_le64(b.data() + 40 + 12, 10); }, 9002},
        {"entries overlapping", [](std::vector<uint8_t>& b) { put_le64(b.data() + 40 + 12, 16 + 82); }, 9002},
        {"entry inside the archive header", [](std::vector<uint8_t>& b) { put_le64(b.data() + 40, 15); }, 9002},
        {"entry after the end marker", [](std::vector<uint8_t>& b) { put_le64(b.data() + 40 + 24, 8990); }, 9002},
        {"entry offset of 2^63", [](std::vector<uint8_t>& b) { put_le64(b.data() + 40 + 24, uint64_t{1} << 63); },
         9002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> damaged = bytes;
        c.change(damaged);
        EXPECT_FALSE(decode_structure(damaged, c.archive_length, &back));
    }
}
