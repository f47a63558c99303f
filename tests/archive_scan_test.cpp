/*
 * Writes whole archives to temporary files and checks the index that scan_archive builds: each
 * entry's path, offset and length, and where the end marker lies. build_archive makes the bytes,
 * scan runs the scan and gathers status, index and message, and expect_failure checks a refusal.
 * Damage tests cut or edit a good archive and compare the exact message, which tells a bad archive
 * header, a corrupt entry and trailing bytes apart. Expected offsets are worked out by hand from
 * 16 bytes of archive header and 82 bytes plus the path for each entry header.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "archive/format.h"
#include "codec/crc32.h"
#include "test_support.h"
#include "util/alloc.h"
#include "util/byte_order.h"
#include "util/file_handle.h"

namespace {

// An entry with no stored bytes is written as a directory, so a file entry needs at least one.
struct TestEntry {
    std::string path;
    std::vector<uint8_t> stored;
};

// Header, entries (stored data of any bytes: the scan never decodes) and end marker.
std::vector<uint8_t> build_archive(const std::vector<TestEntry>& entries, uint32_t count)
{
    FileHandle stream(std::tmpfile());
    // The count is passed separately from the entries so that a test can make the two disagree.
    EXPECT_TRUE(write_archive_header(stream.get(), count));
    for (const TestEntry& entry : entries) {
        EntryRecord record;
        record.path = entry.path;
        record.level = 6;
        record.rs_level = entry.stored.empty() ? 0 : 2;
        record.flags = entry.stored.empty() ? ENTRY_FLAG_DIR : 0;
        // Must equal the number of bytes written below, because the scan finds the next header by
        // skipping this far.
        record.stored_size = entry.stored.size();
        EXPECT_EQ(write_entry_header(stream.get(), record), 0);
        if (!entry.stored.empty()) {
            EXPECT_EQ(std::fwrite(entry.stored.data(), 1, entry.stored.size(), stream.get()),
                      entry.stored.size());
        }
    }
    EXPECT_TRUE(write_end_marker(stream.get()));
    std::vector<uint8_t> bytes(static_cast<std::size_t>(ftello(stream.get())));
    std::rewind(stream.get());
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), stream.get()), bytes.size());
    return bytes;
}

// The headers start at 16, 103 and 495, the end marker at 1587, and the file is 1589 bytes long.
// Several tests cut or edit at positions derived from these path and data lengths.
const std::vector<TestEntry> THREE_ENTRIES = {
    {"docs/", {}},
    {"docs/a.txt", random_bytes(300, 1)},
    {"docs/b.bin", random_bytes(1000, 2)},
};

struct ScanResult {
    int status = 0;
    ArchiveIndex index;
    uint64_t end_marker = 0;
    std::string err;
};

// Every test scans through here, so each one also checks that nothing is printed and that a
// leftover index element is dropped.
ScanResult scan(const std::string& path)
{
    ScanResult result;
    // A stale element shows that a failed scan leaves nothing behind.
    result.index.entries.push_back({"stale", 1, 2});
    std::string problem;
    testing::internal::CaptureStderr();
    result.status = scan_archive(path.c_str(), &result.index, &result.end_marker, &problem);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the scan prints nothing
    result.err = problem;
    return result;
}

std::string message(const std::string& path, const std::string& text)
{
    return path + " " + text;
}

// The messages without the path, which message() puts in front. They are spelled out here so that
// a changed wording fails the tests.
const char* CORRUPT = "is truncated or has a corrupt entry header";
const char* TRAILING = "has trailing bytes after the end marker";
const char* BAD_MAGIC = "is not an ulvar archive (bad magic/version)";

void expect_failure(const ScanResult& result, const std::string& expected_err)
{
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.err, expected_err);
    EXPECT_TRUE(result.index.entries.empty());
    // Clearing a vector keeps its memory, so a capacity of 0 shows that a failed scan has released
    // it as well.
    EXPECT_EQ(result.index.entries.capacity(), 0u);
}

}  // namespace

TEST(ScanArchive, EmptyArchiveGivesEmptyIndex)
{
    TempDir dir;
    write_file(dir / "a.ulvr", build_archive({}, 0));
    ScanResult r = scan(dir / "a.ulvr");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.index.entries.empty());
    // With no entries the end marker follows the 16-byte header directly.
    EXPECT_EQ(r.end_marker, 16u);
}

TEST(ScanArchive, OffsetsChainFrom16AndCountIsInformationOnly)
{
    TempDir dir;
    const std::vector<uint8_t> bytes = build_archive(THREE_ENTRIES, 7);  // count disagrees
    write_file(dir / "a.ulvr", bytes);
    ScanResult r = scan(dir / "a.ulvr");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.index.entries.size(), 3u);
    uint64_t expected_offset = 16;
    for (std::size_t i = 0; i < 3; ++i) {
        const ArchiveIndexEntry& e = r.index.entries[i];
        EXPECT_EQ(e.path, THREE_ENTRIES[i].path);
        EXPECT_EQ(e.offset, expected_offset);
        // Length takes in header, path and data, so each offset is the previous offset plus the
        // previous length: 16 + 87 = 103, then 103 + 392 = 495.
        EXPECT_EQ(e.length, 82 + THREE_ENTRIES[i].path.size() + THREE_ENTRIES[i].stored.size());
        // The bytes at the offset really are that entry's header.
        EXPECT_EQ(get_le16(bytes.data() + e.offset), THREE_ENTRIES[i].path.size());
        expected_offset += e.length;
    }
    EXPECT_EQ(r.end_marker, expected_offset);
    // The marker is the file's last two bytes, at 1589 - 2 = 1587.
    EXPECT_EQ(r.end_marker, bytes.size() - 2);

    free_archive_index(&r.index);
    EXPECT_TRUE(r.index.entries.empty());
    EXPECT_EQ(r.index.entries.capacity(), 0u);
    free_archive_index(&r.index);  // safe on an empty index
}

TEST(ScanArchive, GrowthStartsAt64AndDoubles)
{
    TempDir dir;
    std::vector<TestEntry> many;
    // 129 is one more than 128, so the last entry forces the step from 128 to 256. Each entry has
    // one data byte, which keeps it a file entry.
    for (int i = 0; i < 129; ++i)
        many.push_back({"f" + std::to_string(i), {static_cast<uint8_t>(i)}});
    write_file(dir / "a.ulvr", build_archive(many, 129));
    ScanResult r = scan(dir / "a.ulvr");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.index.entries.size(), 129u);
    EXPECT_EQ(r.index.entries.capacity(), 256u);
    EXPECT_EQ(r.index.entries[128].path, "f128");
}

TEST(ScanArchive, DamagedArchivesFailWithTheirMessage)
{
    TempDir dir;
    const std::vector<uint8_t> good = build_archive(THREE_ENTRIES, 3);
    // Offset 587, the first byte of the stored data of docs/b.bin.
    const std::size_t third_data = 16 + (82 + 5) + (82 + 10 + 300) + 82 + 10;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* text;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> b = good;
        // Even a zero byte counts as trailing; padding after the marker is not tolerated.
        b.push_back(0);
        cases.push_back({"one trailing byte", b, TRAILING});
    }
    // The file ends cleanly after the last entry's data, but an archive without its marker is
    // treated as cut short.
    cases.push_back({"no end marker", std::vector<uint8_t>(good.begin(), good.end() - 2), CORRUPT});
    cases.push_back({"half an end marker", std::vector<uint8_t>(good.begin(), good.end() - 1), CORRUPT});
    cases.push_back({"cut in stored data",
                     std::vector<uint8_t>(good.begin(), good.begin() + third_data + 500), CORRUPT});
    cases.push_back({"cut in a header", std::vector<uint8_t>(good.begin(), good.begin() + 16 + 40), CORRUPT});
    // Keeps the first header and two of the five bytes of "docs/".
    cases.push_back({"cut in a path", std::vector<uint8_t>(good.begin(), good.begin() + 16 + 84), CORRUPT});
    cases.push_back({"header only, 16 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 16), CORRUPT});
    // A file too short to hold the archive header is reported as no archive rather than as a
    // damaged one.
    cases.push_back({"zero-length file", {}, BAD_MAGIC});
    cases.push_back({"15 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 15), BAD_MAGIC});
    {
        std::vector<uint8_t> b = good;
        b[4] = 2;
        cases.push_back({"version 2", b, BAD_MAGIC});
    }
    {
        // With a one-byte path a single flipped bit turns path_length into 0.
        std::vector<uint8_t> b = build_archive({{"x", {1, 2, 3}}, {"y", {4}}}, 2);
        // The scan takes bytes 16 and 17 for the end marker and finds the rest of the file behind
        // it, hence the trailing message and not the corrupt one.
        b[16] ^= 0x01;  // path_length 1 -> 0
        cases.push_back({"flip makes an early end marker", b, TRAILING});
    }
    for (const Case& c : cases) {
        const std::string path = dir / "damaged.ulvr";
        // The checks fail inside expect_failure, so the trace is what names the case.
        SCOPED_TRACE(c.name);
        write_file(path, c.bytes);
        expect_failure(scan(path), message(path, c.text));
    }
}

TEST(ScanArchive, EveryFlippedHeaderBitIsCorrupt)
{
    TempDir dir;
    const std::vector<uint8_t> good = build_archive(THREE_ENTRIES, 3);
    // The header of docs/a.txt, at 103. One entry is already indexed when the scan fails, unlike
    // damage to the first header.
    const std::size_t second_header = 16 + 82 + 5;
    const std::string path = dir / "flipped.ulvr";
    // Starts after the two path length bytes and runs to the end of the checksum, 640 flips in
    // all.
    for (std::size_t byte = 2; byte < 82; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<uint8_t> bad = good;
            bad[second_header + byte] ^= static_cast<uint8_t>(1u << bit);
            write_file(path, bad);
            const ScanResult r = scan(path);
            // ASSERT stops at the first wrong flip instead of repeating the same failure hundreds
            // of times.
            ASSERT_EQ(r.status, -1) << "byte " << byte << " bit " << bit;
            ASSERT_EQ(r.err, message(path, CORRUPT)) << "byte " << byte << " bit " << bit;
        }
    }
}

TEST(ScanArchive, HugeStoredSizeIsCorruptNotAWrap)
{
    TempDir dir;
    // The entry length is 83 + stored_size. The first value wraps to 82 and the second to exactly
    // 0, either of which could pass for a short entry. 2^63 turns negative as a signed offset, and
    // 1000 simply exceeds the 104-byte file.
    for (uint64_t stored_size : {~uint64_t{0}, ~uint64_t{0} - 82, uint64_t{1} << 63, uint64_t{1000}}) {
        std::vector<uint8_t> bytes = build_archive({{"a", {1, 2, 3}}}, 1);
        put_le64(bytes.data() + 16 + 14, stored_size);
        // The checksum is renewed so that the size itself is what gets refused.
        put_le32(bytes.data() + 16 + 78, crc32_compute(bytes.data() + 16, 78));
        const std::string path = dir / "huge.ulvr";
        write_file(path, bytes);
        expect_failure(scan(path), message(path, CORRUPT));
    }
}

TEST(ScanArchive, MissingFileAndDirectoryFail)
{
    TempDir dir;
    const std::string missing = dir / "missing.ulvr";
    expect_failure(scan(missing), "cannot open " + missing + ": No such file or directory");
    // A directory opens for reading on Linux, but the scan refuses it as a
    // failed open.
    make_dir(dir / "d.ulvr");
    expect_failure(scan(dir / "d.ulvr"), "cannot open " + (dir / "d.ulvr") + ": Is a directory");
}

TEST(ScanArchive, OffsetsAbove4GiBAreExact)
{
    // A sparse file: one entry with 5 GiB of (unwritten) stored data, a second
    // small entry and the end marker.
    TempDir dir;
    const std::string path = dir / "big.ulvr";
    // Cut to 32 bits this would become 1 GiB + 3, so any narrow variable on the way gives a
    // visibly wrong offset.
    const uint64_t big = (uint64_t{5} << 30) + 3;
    {
        FileHandle f(std::fopen(path.c_str(), "wb"));
        ASSERT_TRUE(f);
        ASSERT_TRUE(write_archive_header(f.get(), 2));
        EntryRecord record;
        record.path = "big";
        record.stored_size = big;
        ASSERT_EQ(write_entry_header(f.get(), record), 0);
        // Seeking past the end leaves a hole once something is written after it, so the test needs
        // hardly any disk space.
        ASSERT_EQ(fseeko(f.get(), static_cast<off_t>(big), SEEK_CUR), 0);
        record.path = "small";
        record.stored_size = 2;
        ASSERT_EQ(write_entry_header(f.get(), record), 0);
        ASSERT_EQ(std::fwrite("zz", 1, 2, f.get()), 2u);
        ASSERT_TRUE(write_end_marker(f.get()));
        // Closing flushes the buffer before the scan opens the path, and a late write error shows
        // up here.
        ASSERT_EQ(f.close(), 0);
    }
    ScanResult r = scan(path);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.index.entries.size(), 2u);
    EXPECT_EQ(r.index.entries[0].length, 82 + 3 + big);
    EXPECT_EQ(r.index.entries[1].offset, 16 + 82 + 3 + big);
    EXPECT_EQ(r.index.entries[1].length, 82u + 5 + 2);
    EXPECT_EQ(r.end_marker, 16 + 82 + 3 + big + 82 + 5 + 2);

    // Cut in the middle of the big entry's data: the skip lands past the end.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(big / 2)), 0);
    // A seek beyond the end of a regular file succeeds, so a skip that returns no error does not
    // prove that the data is there.
    expect_failure(scan(path), message(path, CORRUPT));
}
