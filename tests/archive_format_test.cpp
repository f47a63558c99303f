/*
 * Pins the byte layout of the archive header, entry header and end marker, and what the readers
 * accept or refuse. Writers run on temporary streams whose bytes are compared at literal offsets;
 * readers run on byte vectors that a test has built, cut or edited. The usual entry test takes
 * sample_file_record through encode, changes something, and hands the bytes to read_one. The
 * header CRC-32 covers bytes 0 to 77, so a test aimed at a field rule must call reseal after its
 * edit, or the checksum fails first. Tests share no state; each makes its own stream or directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/format.h"
#include "codec/crc32.h"
#include "test_support.h"
#include "util/alloc.h"
#include "util/byte_order.h"
#include "util/file_handle.h"

namespace {

// Everything written to a fresh temporary stream by fn, read back whole.
template <typename Fn>
std::vector<uint8_t> bytes_written_by(Fn fn)
{
    FileHandle stream(std::tmpfile());
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(stream);
    fn(stream.get());
    std::fflush(stream.get());
    // The write position equals the length only because fn writes forward from offset 0 and does
    // not seek back. A writer that refuses its input leaves it at 0, and the result is an empty
    // vector.
    std::vector<uint8_t> bytes(static_cast<std::size_t>(ftello(stream.get())));
    // tmpfile opens for both writing and reading, and C requires a flush or a reposition when
    // switching from one to the other.
    std::rewind(stream.get());
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), stream.get()), bytes.size());
    return bytes;
}

// A stream holding bytes, positioned at its start.
struct MemoryStream {
    explicit MemoryStream(const std::vector<uint8_t>& bytes) : stream(std::tmpfile())
    {
        // A constructor cannot use ASSERT, so a failed tmpfile is recorded here and the code runs
        // on.
        EXPECT_TRUE(stream);
        // data() of an empty vector may be null, so an empty input skips the write and leaves an
        // empty stream.
        if (!bytes.empty()) {
            EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), stream.get()), bytes.size());
        }
        std::rewind(stream.get());
    }
    std::FILE* get() const { return stream.get(); }
    long position() const { return std::ftell(stream.get()); }

    FileHandle stream;
};

// A record that the reader accepts, with a different byte pattern in nearly every field, so that
// swapped fields or reversed bytes show up in a comparison. Tests change single members from here.
EntryRecord sample_file_record(std::string path = "photos/a.jpg")
{
    EntryRecord record;
    record.path = std::move(path);
    record.level = 6;
    record.rs_level = 2;
    record.flags = ENTRY_FLAG_BCH;
    record.reserved = 0;
    record.orig_size = 0x0102030405060708ull;
    // Matches the five bytes "DATA!" that the round-trip test puts after the header. Other tests
    // leave the data out, since reading a header does not need it.
    record.stored_size = 5;
    record.blob_size = 0x1112131415161718ull;
    // The digest runs from 0xA0 to 0xBF, so its first and last byte can be told apart at their
    // offsets.
    for (int i = 0; i < 32; ++i)
        record.sha256[i] = static_cast<uint8_t>(0xA0 + i);
    record.mode = 0644;
    // Negative on purpose: -31536000 has to survive being stored as an unsigned 64-bit value.
    record.mtime = -86400 * 365;
    // Must be nonzero while ENTRY_FLAG_BCH is set, because the reader refuses a flag and id that
    // disagree.
    record.bch_poly_id = 1;
    record.crc16 = 0xBEEF;
    return record;
}

std::vector<uint8_t> encode(const EntryRecord& record)
{
    // The ASSERT leaves only the lambda, which returns void. After a failed write encode still
    // returns whatever reached the stream.
    return bytes_written_by([&](std::FILE* f) { ASSERT_EQ(write_entry_header(f, record), 0); });
}

// Rewrites the header CRC-32 after a test has edited fields on purpose.
void reseal(std::vector<uint8_t>* header)
{
    // The sum covers neither itself nor the path, which starts at byte 82, so an edited path needs
    // no reseal.
    put_le32(header->data() + 78, crc32_compute(header->data(), 78));
}

// Compares field by field with EXPECT, so one run reports every field that differs. A field
// missing from this list would go unnoticed in the round-trip tests.
void expect_same_record(const EntryRecord& a, const EntryRecord& b)
{
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(a.rs_level, b.rs_level);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.reserved, b.reserved);
    EXPECT_EQ(a.orig_size, b.orig_size);
    EXPECT_EQ(a.stored_size, b.stored_size);
    EXPECT_EQ(a.blob_size, b.blob_size);
    EXPECT_EQ(std::memcmp(a.sha256, b.sha256, 32), 0);
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.mtime, b.mtime);
    EXPECT_EQ(a.bch_poly_id, b.bch_poly_id);
    EXPECT_EQ(a.crc16, b.crc16);
}

// Returns 0 for a record, 1 for an end marker and -1 for a refusal. The stream is gone on return,
// so tests that check the read position make their own MemoryStream.
int read_one(const std::vector<uint8_t>& bytes, EntryRecord* record)
{
    MemoryStream stream(bytes);
    return read_entry_header(stream.get(), record);
}

}  // namespace

TEST(ByteOrder, LittleEndianByteByByte)
{
    uint8_t buffer[8];
    put_le16(buffer, 0xA1B2);
    EXPECT_EQ(buffer[0], 0xB2);
    EXPECT_EQ(buffer[1], 0xA1);
    put_le32(buffer, 0x01020304u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
    put_le64(buffer, 0x8877665544332211ull);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(get_le64(buffer), 0x8877665544332211ull);
    // Bytes 4 to 7 hold 55 66 77 88, the upper half of the 64-bit value, which read as 0x88776655;
    // the last two alone give 0x8877. Reading inside the buffer also shows that the getters work
    // at an offset.
    EXPECT_EQ(get_le32(buffer + 4), 0x88776655u);
    EXPECT_EQ(get_le16(buffer + 6), 0x8877u);
}

TEST(ArchiveHeader, EmptyArchiveIsExactly18Bytes)
{
    const std::vector<uint8_t> bytes = bytes_written_by([](std::FILE* f) {
        EXPECT_TRUE(write_archive_header(f, 0));
        EXPECT_TRUE(write_end_marker(f));
    });
    // Magic, version 1 and zeros up to byte 15 form the header. The last two zeros are the end
    // marker, which is an entry header's path length of 0.
    const std::vector<uint8_t> expected = {'U', 'L', 'V', 'R', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes, expected);
}

TEST(ArchiveHeader, CountIsLittleEndianAtOffset6)
{
    // Four different bytes with the top bit set, so a swapped byte order or a signed conversion
    // would change the count.
    const std::vector<uint8_t> bytes =
        bytes_written_by([](std::FILE* f) { EXPECT_TRUE(write_archive_header(f, 0xA0B0C0D0u)); });
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(get_le32(bytes.data() + 6), 0xA0B0C0D0u);
    MemoryStream stream(bytes);
    uint32_t count = 0;
    EXPECT_TRUE(read_archive_header(stream.get(), &count));
    EXPECT_EQ(count, 0xA0B0C0D0u);
    // The whole header is consumed, including its unused tail, so the next read starts at the
    // first entry.
    EXPECT_EQ(stream.position(), 16);
}

TEST(ArchiveHeader, ReservedBytesAreIgnored)
{
    // Byte 5 and bytes 10 to 15 are filled with junk around the count of 3 at offset 6. None of
    // them may affect the result.
    std::vector<uint8_t> bytes = {'U', 'L', 'V', 'R', 1, 0xFF, 3, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    MemoryStream stream(bytes);
    uint32_t count = 0;
    EXPECT_TRUE(read_archive_header(stream.get(), &count));
    EXPECT_EQ(count, 3u);
}

TEST(ArchiveHeader, WrongMagicVersionOrShortIsRefused)
{
    const std::vector<uint8_t> good = {'U', 'L', 'V', 'R', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    for (uint8_t version : {0, 2, 255}) {
        Case c{"version", good};
        c.bytes[4] = version;
        cases.push_back(c);
    }
    for (int i = 0; i < 4; ++i) {
        Case c{"magic", good};
        // Flipping 0x20 changes only the letter's case. Doing it to one position at a time shows
        // that each of the four bytes is compared, and compared exactly.
        c.bytes[i] ^= 0x20;  // "uLVR", "UlVR", ...
        cases.push_back(c);
    }
    // Magic and version are right here, but a header one byte short of 16 is still refused.
    cases.push_back({"15 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1)});
    cases.push_back({"empty", {}});
    for (const Case& c : cases) {
        MemoryStream stream(c.bytes);
        uint32_t count = 77;
        EXPECT_FALSE(read_archive_header(stream.get(), &count)) << c.name;
    }
}

TEST(OpenArchive, OpensPositionsAndReportsSize)
{
    TempDir dir;
    const std::string path = dir / "a.ulvr";
    // The count claims 9 entries where there are none, and a stray byte follows the end marker.
    // Opening looks at neither, and the size it reports is the whole file's 19 bytes.
    std::vector<uint8_t> bytes = {'U', 'L', 'V', 'R', 1, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB};
    write_file(path, bytes);
    FileHandle stream;
    uint32_t count = 0;
    uint64_t size = 0;
    int error = -1;
    ASSERT_EQ(open_archive(path.c_str(), &stream, &count, &size, &error), ArchiveOpen::ok);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(ftello(stream.get()), 16);
}

TEST(OpenArchive, FailuresSayWhyWithoutPrinting)
{
    TempDir dir;
    write_file(dir / "empty", std::string());
    write_file(dir / "short", std::string("ULVR\x01", 5));
    // The explicit length keeps the zero bytes; without it the string would end at the first one
    // and the file would be too short as well as of the wrong version.
    write_file(dir / "v2", std::string("ULVR\x02\0\0\0\0\0\0\0\0\0\0\0\0\0", 18));
    make_dir(dir / "subdir");
    struct Case {
        std::string path;
        ArchiveOpen outcome;
        std::string problem;
    };
    // An unreadable path carries the system's reason from the error number, while a file that
    // opens but has a bad header gets a fixed text.
    const std::vector<Case> cases = {
        {dir / "missing", ArchiveOpen::unreadable, "cannot open " + (dir / "missing") + ": No such file or directory"},
        {dir / "empty", ArchiveOpen::not_archive, (dir / "empty") + " is not an ulvar archive (bad magic/version)"},
        {dir / "short", ArchiveOpen::not_archive, (dir / "short") + " is not an ulvar archive (bad magic/version)"},
        {dir / "v2", ArchiveOpen::not_archive, (dir / "v2") + " is not an ulvar archive (bad magic/version)"},
        // A directory opens for reading on Linux, but it is no archive file:
        // the open fails as an I/O error, not as damaged data.
        {dir / "subdir", ArchiveOpen::unreadable, "cannot open " + (dir / "subdir") + ": Is a directory"},
    };
    for (const Case& c : cases) {
        FileHandle stream(std::tmpfile());  // an open stream the call must close and clear
        uint32_t count = 0;
        uint64_t size = 0;
        int error = 0;
        // Only one stderr capture can be active at a time, so each round must collect its own
        // before the next begins.
        testing::internal::CaptureStderr();
        const ArchiveOpen outcome = open_archive(c.path.c_str(), &stream, &count, &size, &error);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(outcome, c.outcome) << c.path;
        EXPECT_EQ(archive_open_problem(outcome, c.path.c_str(), error), c.problem);
        EXPECT_FALSE(stream) << c.path;
    }
}

TEST(EntryHeader, FileEntryRoundTripsAndStopsAtStoredData)
{
    const EntryRecord record = sample_file_record();
    std::vector<uint8_t> bytes = encode(record);
    ASSERT_EQ(bytes.size(), 82u + record.path.size());
    // Field placement, checked on the raw bytes.
    EXPECT_EQ(get_le16(bytes.data()), record.path.size());
    // The offsets are written as plain numbers, so moving a field in the format code fails here
    // even if writer and reader still agree with each other.
    EXPECT_EQ(bytes[2], 6);
    EXPECT_EQ(bytes[3], 2);
    EXPECT_EQ(bytes[4], ENTRY_FLAG_BCH);
    EXPECT_EQ(get_le64(bytes.data() + 6), record.orig_size);
    EXPECT_EQ(get_le64(bytes.data() + 14), 5u);
    EXPECT_EQ(get_le64(bytes.data() + 22), record.blob_size);
    EXPECT_EQ(bytes[30], 0xA0);
    // The digest's last byte: 30 + 31 = 61, and 0xA0 + 31 = 0xBF.
    EXPECT_EQ(bytes[61], 0xBF);
    EXPECT_EQ(get_le32(bytes.data() + 62), 0644u);
    EXPECT_EQ(static_cast<int64_t>(get_le64(bytes.data() + 66)), record.mtime);
    EXPECT_EQ(get_le16(bytes.data() + 74), 1u);
    EXPECT_EQ(get_le16(bytes.data() + 76), 0xBEEFu);
    EXPECT_EQ(get_le32(bytes.data() + 78), crc32_compute(bytes.data(), 78));
    EXPECT_EQ(std::string(bytes.begin() + 82, bytes.end()), record.path);

    bytes.insert(bytes.end(), {'D', 'A', 'T', 'A', '!'});
    MemoryStream stream(bytes);
    EntryRecord back;
    ASSERT_EQ(read_entry_header(stream.get(), &back), 0);
    expect_same_record(back, record);
    // The path has 12 bytes, so the reader must stop at 82 + 12 = 94, the first byte of stored
    // data.
    EXPECT_EQ(std::fgetc(stream.get()), 'D');
}

TEST(EntryHeader, DirectoryEntryReadsBack)
{
    EntryRecord dir;
    dir.path = "photos/";
    dir.level = 6;
    dir.flags = ENTRY_FLAG_DIR;
    dir.mode = 0755;
    dir.mtime = 1700000000;
    dir.crc16 = 0xFFFF;
    const uint8_t empty_sha[32] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                   0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                   0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    std::memcpy(dir.sha256, empty_sha, 32);
    EntryRecord back;
    ASSERT_EQ(read_one(encode(dir), &back), 0);
    expect_same_record(back, dir);
    // The test never set these sizes and ids. Comparing the two records would pass with any shared
    // default, so the actual zeros are pinned here.
    EXPECT_EQ(back.stored_size, 0u);
    EXPECT_EQ(back.crc16, 0xFFFFu);
    EXPECT_EQ(back.bch_poly_id, 0u);
    EXPECT_EQ(back.rs_level, 0u);
}

TEST(EntryHeader, LongestPathRoundTripsAndLongerOrEmptyWritesNothing)
{
    // 65535 is the largest length that fits the 16-bit path length field.
    EntryRecord record = sample_file_record(std::string(65535, 'p'));
    record.stored_size = 0;
    EntryRecord back;
    ASSERT_EQ(read_one(encode(record), &back), 0);
    EXPECT_EQ(back.path, record.path);

    // In 16 bits a length of 65536 would be stored as 0, and a path length of 0 reads back as the
    // end marker. Both lengths must therefore be refused before the first byte is written.
    for (std::size_t length : {std::size_t{65536}, std::size_t{0}}) {
        record.path.assign(length, 'p');
        const std::vector<uint8_t> bytes =
            bytes_written_by([&](std::FILE* f) { EXPECT_EQ(write_entry_header(f, record), -1); });
        EXPECT_TRUE(bytes.empty()) << "path length " << length;
    }
}

TEST(EntryHeader, ShortWritesFail)
{
    std::vector<uint8_t> area(200);
    // A stream opened for reading refuses every write. The area is larger than the 94-byte header,
    // so the failure does not come from lack of room.
    FileHandle read_only(::fmemopen(area.data(), area.size(), "rb"));
    EXPECT_EQ(write_entry_header(read_only.get(), sample_file_record()), -1);
    EXPECT_FALSE(write_archive_header(read_only.get(), 0));
    EXPECT_FALSE(write_end_marker(read_only.get()));
}

TEST(EntryHeader, EveryBitFlipIsCaughtExceptAnEndMarker)
{
    // A one-byte path, so that one flip of byte 0 turns path_length into 0.
    const std::vector<uint8_t> good = encode(sample_file_record("a"));
    // Covers all 656 bits of the fixed header, including those of the stored checksum at bytes 78
    // to 81.
    for (int byte = 0; byte < 82; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<uint8_t> bad = good;
            bad[byte] ^= static_cast<uint8_t>(1u << bit);
            EntryRecord record;
            // A leftover path shows that the reader clears the record on an end marker as well as
            // on a refusal.
            record.path = "stale";
            const int outcome = read_one(bad, &record);
            // With a path length of 1 this holds for bit 0 of byte 0 alone. Flipping bit 1 gives
            // length 3, which is an ordinary refusal.
            const bool end_marker = byte < 2 && get_le16(bad.data()) == 0;
            EXPECT_EQ(outcome, end_marker ? 1 : -1) << "byte " << byte << " bit " << bit;
            EXPECT_TRUE(record.path.empty());
        }
    }
}

TEST(EntryHeader, PathBytesAreNotCoveredByTheChecksum)
{
    std::vector<uint8_t> bytes = encode(sample_file_record("abc"));
    // Offset 83 is the second path byte. There is no reseal, yet the read succeeds and returns the
    // changed name.
    bytes[83] = 'X';
    EntryRecord back;
    ASSERT_EQ(read_one(bytes, &back), 0);
    EXPECT_EQ(back.path, "aXc");
}

TEST(EntryHeader, FieldRangesAreCheckedDespiteAGoodChecksum)
{
    // Each case changes one byte of the sample, with limits tested from both sides: level 9 and
    // 10, rs_level 4 and 5, id 82 and 83. Offset 74 is the low byte of the 16-bit id, whose high
    // byte stays 0.
    struct Case {
        const char* name;
        int offset;
        uint8_t value;
        int expected;
    };
    // sample: level 6, rs_level 2, flags BCH, bch_poly_id 1.
    const std::vector<Case> cases = {
        {"level 9", 2, 9, 0},           {"level 10", 2, 10, -1},      {"level 255", 2, 255, -1},
        {"rs_level 4", 3, 4, 0},        {"rs_level 5", 3, 5, -1},     {"poly id 0 with flag", 74, 0, -1},
        {"poly id 82", 74, 82, 0},      {"poly id 83", 74, 83, -1},   {"flag clear, id 1", 4, 0, -1},
        {"meaningless flag bits", 4, ENTRY_FLAG_BCH | 0xF9, 0},        {"reserved", 5, 0x5A, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = encode(sample_file_record());
        bytes[c.offset] = c.value;
        // Without a fresh checksum every refusal would come from the CRC, and the range checks
        // would go untested.
        reseal(&bytes);
        EntryRecord back;
        EXPECT_EQ(read_one(bytes, &back), c.expected) << c.name;
    }
    // Flag clear needs id 0; a directory entry with a stray id is refused too.
    EntryRecord plain = sample_file_record();
    plain.flags = 0;
    plain.bch_poly_id = 0;
    EntryRecord back;
    EXPECT_EQ(read_one(encode(plain), &back), 0);
    plain.flags = ENTRY_FLAG_DIR;
    plain.bch_poly_id = 5;
    // encode expects the writer to take this record, so the rule that flag and id agree is
    // enforced on reading.
    EXPECT_EQ(read_one(encode(plain), &back), -1);
}

TEST(EntryHeader, EndMarkerConsumesExactlyTwoBytes)
{
    // Only four bytes are present, so a reader that fetched all 82 header bytes before looking at
    // the path length would fail here.
    MemoryStream stream({0, 0, 'x', 'y'});
    EntryRecord record;
    record.path = "stale";
    EXPECT_EQ(read_entry_header(stream.get(), &record), 1);
    EXPECT_EQ(stream.position(), 2);
    EXPECT_TRUE(record.path.empty());
}

TEST(EntryHeader, ShortReadsFail)
{
    std::vector<uint8_t> full = encode(sample_file_record("dir/file"));
    // The full header and path take 90 bytes. The cuts leave nothing, half a path length, the
    // length alone, part of the header, one byte too few, a header without its path, and three of
    // eight path bytes. An empty stream counts as a failure, not as an end marker.
    for (std::size_t keep : {0u, 1u, 2u, 50u, 81u, 82u, 85u}) {
        EntryRecord record;
        EXPECT_EQ(read_one(std::vector<uint8_t>(full.begin(), full.begin() + keep), &record), -1)
            << keep << " bytes";
        EXPECT_TRUE(record.path.empty());
    }
}

TEST(PathSafety, TheRules)
{
    struct Case {
        std::string path;
        bool safe;
    };
    // A path is refused for a leading slash, a zero byte anywhere, or a component that is exactly
    // "..". Dots inside a longer name, "." and empty components pass. The explicit lengths keep
    // the embedded zero bytes in the strings.
    const std::vector<Case> cases = {
        {"/etc/x", false}, {"..", false},   {"../x", false},   {"a/../b", false},
        {"a/..", false},   {"/", false},     {"a/../", false},  {std::string("a\0b", 3), false},
        {std::string("\0", 1), false},       {"a/..b", true},   {"..a", true},
        {"dir/", true},    {"./x", true},    {"a//b", true},    {"...", true},
        {"a/.../b", true}, {"photos/a.jpg", true},              {".", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stored_path_is_safe(c.path), c.safe) << '"' << c.path << '"';
}

TEST(PathSafety, ReaderRefusesWhatTheRulesRefuse)
{
    for (const std::string& path : {std::string("/etc/x"), std::string(".."), std::string("../x"),
                                   std::string("a/../b"), std::string("a/.."), std::string("ok\0/x", 5)}) {
        EntryRecord record;
        // The writer accepts these paths and the checksum is good, so the refusal comes from the
        // path rules alone.
        EXPECT_EQ(read_one(encode(sample_file_record(path)), &record), -1) << path;
        EXPECT_TRUE(record.path.empty());
    }
    for (const char* path : {"a/..b", "..a", "dir/", "./x", "a//b"}) {
        EntryRecord record;
        EXPECT_EQ(read_one(encode(sample_file_record(path)), &record), 0) << path;
        // Accepted paths come back byte for byte: "./x" and "a//b" are not normalized.
        EXPECT_EQ(record.path, path);
    }
}
