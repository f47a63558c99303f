// Entry headers as salvage judges and corrects them, and the way it prints
// stored paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "codec/crc32.h"
#include "extract_fixture.h"
#include "rescue/salvage/salvage_header.h"
#include "rescue/salvage/salvage_header_fix.h"
#include "rescue/verbs/salvage_messages.h"
#include "test_support.h"
#include "util/byte_order.h"
#include "util/printable.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the leading ENTRY_HEADER_SIZE bytes of the serialized entry. The path and data that follow
// are dropped, since the correction tests work on the header alone.
HeaderBytes header_of(const RawEntry& entry)
{
    const Bytes bytes = raw_entry_bytes(entry);
    HeaderBytes header;
    std::copy(bytes.begin(), bytes.begin() + ENTRY_HEADER_SIZE, header.begin());
    return header;
}

// Bits are numbered from the top bit of byte 0, so bit 10 is mask 0x20 of byte 1. The header is
// passed by value, which leaves the caller's sound copy intact for comparison.
HeaderBytes flipped(HeaderBytes header, std::initializer_list<int> bits)
{
    for (int bit : bits)
        header[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
    return header;
}

constexpr int HEADER_BITS = ENTRY_HEADER_SIZE * 8;

// The claim the correction rests on: no two patterns of one or two flipped
// bits leave the same syndrome, so at most one correction exists.
TEST(HeaderCorrection, EveryPatternOfOneOrTwoBitsHasItsOwnSyndrome)
{
    const HeaderBytes zero{};
    // The CRC-32 of the first 78 bytes XORed with the one stored little-endian in the last four:
    // zero exactly when the header is sound.
    auto syndrome = [](const HeaderBytes& h) { return crc32_compute(h.data(), 78) ^ get_le32(h.data() + 78); };
    // CRC-32 of all zeros is not zero. XORing this constant out leaves what a flip alone
    // contributes, which is the same in whatever header it happens, so the zero header stands for
    // all of them.
    const uint32_t base = syndrome(zero);
    std::vector<uint32_t> single(HEADER_BITS);
    for (int p = 0; p < HEADER_BITS; ++p)
        single[p] = syndrome(flipped(zero, {p})) ^ base;
    // With the constant gone, the effect of two flips is the XOR of their single effects, so no
    // pair needs a CRC of its own. For 656 bits that makes 656 + 656 * 655 / 2 = 215496 values.
    std::vector<uint32_t> all(single);
    for (int p = 0; p < HEADER_BITS; ++p)
        for (int q = p + 1; q < HEADER_BITS; ++q)
            all.push_back(single[p] ^ single[q]);
    // Sorting brings equal values side by side, so comparing neighbours finds any duplicate, and
    // the smallest value comes first.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // A zero here would be a pattern of one or two flips that leaves the CRC matching, damage the
    // check could not see.
    EXPECT_NE(all.front(), 0u);
}

TEST(HeaderCorrection, SoundHeaderHasNone)
{
    const HeaderBytes good = header_of(raw_file_entry("a/b.txt", bytes_of("hello")));
    // A sound header gives an empty list, not a list holding itself.
    EXPECT_TRUE(header_corrections(good.data()).empty());
}

TEST(HeaderCorrection, EverySingleFlipIsUndoneExactly)
{
    const HeaderBytes good = header_of(raw_file_entry("a/b.txt", bytes_of("hello")));
    for (int p = 0; p < HEADER_BITS; ++p) {
        const std::vector<HeaderBytes> found = header_corrections(flipped(good, {p}).data());
        // Asserted, not expected: indexing an empty list on the next line would be undefined.
        ASSERT_EQ(found.size(), 1u) << p;
        EXPECT_EQ(found[0], good) << p;
    }
}

TEST(HeaderCorrection, PairsOfFlipsAreUndoneExactly)
{
    const HeaderBytes good = header_of(raw_file_entry("dir/", Bytes{}));
    std::vector<std::pair<int, int>> pairs;
    // The partner wraps round the header: bit 0 goes with 101, bit 15 with (555 + 101) % 656 = 0.
    for (int p = 0; p < HEADER_BITS; ++p)
        pairs.emplace_back(p, (p * 37 + 101) % HEADER_BITS);  // spread over the header
    for (int p = 0; p < 16; ++p)
        for (int q = p + 1; q < 16; ++q)
            pairs.emplace_back(p, q);  // both in path_length
    for (int q = 624; q < HEADER_BITS; ++q)
        pairs.emplace_back(3, q);  // data and stored CRC
    // Bits 624 to 655 are the stored CRC. Each goes with the one five further on, wrapping inside
    // the field: 624 with 629, 651 with 624.
    for (int p = 624; p < HEADER_BITS; ++p)
        pairs.emplace_back(p, (p + 5 - 624) % 32 + 624);  // both in the stored CRC
    for (const auto& [p, q] : pairs) {
        if (p == q)
            continue;
        const std::vector<HeaderBytes> found = header_corrections(flipped(good, {p, q}).data());
        ASSERT_EQ(found.size(), 1u) << p << " " << q;
        EXPECT_EQ(found[0], good) << p << " " << q;
    }
}

// check_header_at on a file made of the given bytes.
struct HeaderCase {
    const char* name;
    Bytes file;
    uint64_t offset;
    HeaderCheck check;
    // Compared for unsafe_path and truncated too; the 0 in the other rows is not looked at.
    uint64_t length;  // for an entry
};

TEST(HeaderCheck, JudgesHeadersPathsAndExtents)
{
    const Bytes entry = raw_entry_bytes(raw_file_entry("f", bytes_of("content")));
    const RawEntry raw = raw_file_entry("f", bytes_of("content"));
    RawEntry unsafe = raw;
    unsafe.path = "../f";
    RawEntry zero_byte = raw;
    // The explicit count keeps the zero byte; built from the literal alone, the string would end
    // at "a".
    zero_byte.path = std::string("a\0b", 3);
    RawEntry bad_level = raw;
    bad_level.level = 10;
    Bytes crc_broken = entry;
    // Byte 40 lies under the CRC. One flipped bit is within what header_corrections undoes, yet
    // check_header_at must answer invalid: it judges the header as it stands.
    crc_broken[40] ^= 1;
    Bytes padded = Bytes(10, 0xAA);
    padded.insert(padded.end(), entry.begin(), entry.end());
    const uint64_t length = entry.size();

    // A refused path still yields the entry's extent: "../f" is three bytes longer than "f", the
    // path with the zero byte two. For a truncated entry the length is what the file still holds,
    // down to the bare header.
    const std::vector<HeaderCase> cases = {
        {"sound entry", entry, 0, HeaderCheck::entry, length},
        {"at an offset", padded, 10, HeaderCheck::entry, length},
        {"path refused", raw_entry_bytes(unsafe), 0, HeaderCheck::unsafe_path, length + 3},
        {"zero byte in the path", raw_entry_bytes(zero_byte), 0, HeaderCheck::unsafe_path, length + 2},
        {"stored data one byte short", Bytes(entry.begin(), entry.end() - 1), 0, HeaderCheck::truncated,
         length - 1},
        {"path cut short", Bytes(entry.begin(), entry.begin() + ENTRY_HEADER_SIZE), 0,
         HeaderCheck::truncated, ENTRY_HEADER_SIZE},
        {"CRC-32 fails", crc_broken, 0, HeaderCheck::invalid, 0},
        {"level out of range", raw_entry_bytes(bad_level), 0, HeaderCheck::invalid, 0},
        {"fewer than 82 bytes", Bytes(entry.begin(), entry.begin() + 81), 0, HeaderCheck::invalid, 0},
        {"end marker at the end", Bytes{0, 0}, 0, HeaderCheck::end_marker, 0},
        {"end marker with bytes after it", Bytes(100, 0), 0, HeaderCheck::end_marker, 0},
    };
    TempDir dir;
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "f", c.file);
        SalvageSource source;
        std::string problem;
        ASSERT_TRUE(open_salvage_source((dir / "f").c_str(), &source, &problem)) << problem;
        FoundEntry found;
        EXPECT_EQ(check_header_at(&source, c.offset, &found), c.check);
        if (c.check == HeaderCheck::entry || c.check == HeaderCheck::unsafe_path ||
            c.check == HeaderCheck::truncated) {
            EXPECT_EQ(found.length, c.length);
        }
        if (c.check == HeaderCheck::entry) {
            EXPECT_EQ(found.record.path, "f");
        }
        // Short files and bad headers are verdicts on the bytes; none of them may register as a
        // read error.
        EXPECT_EQ(source.error, 0);
    }
}

TEST(HeaderCheck, FollowedByAnEntryOrTheFinalEndMarker)
{
    const Bytes entry = raw_entry_bytes(raw_file_entry("f", bytes_of("content")));
    struct Case {
        const char* name;
        Bytes after;
        bool followed;
    };
    // The end marker counts here only as the last two bytes of the file, which is stricter than
    // check_header_at: that reports end_marker whatever comes after.
    const std::vector<Case> cases = {
        {"another entry", entry, true},
        {"the end marker, last", Bytes{0, 0}, true},
        {"the end marker with junk after it", Bytes{0, 0, 7}, false},
        {"junk", random_bytes(200, 3), false},
        {"nothing", Bytes{}, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = entry;
        file.insert(file.end(), c.after.begin(), c.after.end());
        write_file(dir / "f", file);
        SalvageSource source;
        std::string problem;
        ASSERT_TRUE(open_salvage_source((dir / "f").c_str(), &source, &problem)) << problem;
        // The offset is the first byte past the entry, where the next header or the end marker
        // would start.
        EXPECT_EQ(followed_by_entry_or_end(&source, entry.size()), c.followed);
    }
}

TEST(SalvageReport, PathsPrintOnOneLineAndControlBytesAreFlagged)
{
    struct Case {
        std::string path;
        std::string printed;
        bool control;
    };
    // Control bytes print as three octal digits. A backslash is doubled without being flagged, so
    // in the last row a real newline (\012) stays distinct from those four characters in the path
    // (\\012). Bytes from 0x80 up pass unchanged, even 0xff, which is not valid UTF-8. The literal
    // "a\x01" "b" is split because the hex escape would otherwise take in the b.
    const std::vector<Case> cases = {
        {"photos/a.jpg", "photos/a.jpg", false},
        {"caf\xc3\xa9/\xff", "caf\xc3\xa9/\xff", false},
        {"a\x01" "b", "a\\001b", true},
        {"line\nbreak", "line\\012break", true},
        {std::string("nul\0x", 5), "nul\\000x", true},
        {"del\x7f", "del\\177", true},
        {"esc\x1b[31m", "esc\\033[31m", true},
        {"back\\slash", "back\\\\slash", false},
        {"real\nline and \\012", "real\\012line and \\\\012", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable(c.path), c.printed) << c.printed;
        EXPECT_EQ(has_control_bytes(c.path), c.control) << c.printed;
    }
}

}  // namespace
