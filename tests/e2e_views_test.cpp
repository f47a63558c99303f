// The list (-l), inspect (-i) and tree (-tr) views, run through the built
// binary on archives assembled here with the format writer. The views never
// decode stored data, so a test entry's data is any bytes of the right length.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/format.h"
#include "test_support.h"

namespace {

// Seconds since the Unix epoch. The expected inspect rows spell out the same moment, so this value
// and those strings must change together.
constexpr int64_t MAY_6_2024_1230 = 1714998600;  // 2024-05-06 12:30:00 UTC
// This is 67 seconds after the value above, so 12:31:07. The gap lets FiltersSelectEntries put a
// date limit between the directory and the file.
constexpr int64_t MAY_6_2024_1231_07 = 1714998667;

// Leaves rs_level and the sizes at the EntryRecord defaults, which the expected rows show as "r0"
// and "0 B". Callers pass the path with its trailing slash, and the crc16 appears in the rows as
// "ffff".
EntryRecord dir_entry(const std::string& path, uint32_t mode = 0755, int64_t mtime = MAY_6_2024_1230)
{
    EntryRecord record;
    record.path = path;
    record.level = 6;
    record.flags = ENTRY_FLAG_DIR;
    record.mode = mode;
    record.mtime = mtime;
    record.crc16 = 0xFFFF;
    return record;
}

// Sets no flags, which the views show as type "file" with "RS" coding; rs_level 2 gives "r2". The
// checksum is made up and merely has to come back as "1234" in the rows. Tests that need BCH or
// another level change the returned record.
EntryRecord file_entry(const std::string& path, uint64_t orig_size, uint64_t stored_size,
                       uint32_t mode = 0644, int64_t mtime = MAY_6_2024_1231_07)
{
    EntryRecord record;
    record.path = path;
    record.level = 6;
    record.rs_level = 2;
    record.orig_size = orig_size;
    record.stored_size = stored_size;
    record.blob_size = stored_size;
    record.mode = mode;
    record.mtime = mtime;
    record.crc16 = 0x1234;
    return record;
}

// How write_archive fills each entry's stored data.
enum class Data {
    bytes,  // stored_size filler bytes
    holes,  // the position is moved past the data: entries may claim
            // terabytes while the file takes almost no disk
    none,   // nothing at all: the next header follows the path directly
};

// Writes the archive header with the entry count, then header, path and data for each entry, and
// last the end marker. The ASSERT_ macros need a function returning void, and a failed one leaves
// this helper, not the calling test.
void write_archive(const std::string& file, const std::vector<EntryRecord>& entries,
                   Data data = Data::bytes)
{
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr) << file;
    ASSERT_TRUE(write_archive_header(out, static_cast<uint32_t>(entries.size())));
    const std::vector<char> filler(4096, '\x5a');
    for (const auto& entry : entries) {
        ASSERT_EQ(write_entry_header(out, entry), 0) << entry.path;
        if (data == Data::holes) {
            // Seeking past the end writes nothing; the gap becomes a hole once the next header or
            // the end marker is written after it. stored_size must fit a signed file offset here,
            // so the tests with larger sizes use Data::none.
            ASSERT_EQ(fseeko(out, static_cast<off_t>(entry.stored_size), SEEK_CUR), 0);
            continue;
        }
        // Writes the filler in pieces of at most 4096 bytes: 5000 bytes would go out as 4096 and
        // then 904. With Data::none the count starts at 0 and the loop body is skipped.
        for (uint64_t left = data == Data::bytes ? entry.stored_size : 0; left > 0;) {
            const std::size_t chunk = left < filler.size() ? static_cast<std::size_t>(left) : filler.size();
            ASSERT_EQ(std::fwrite(filler.data(), 1, chunk, out), chunk);
            left -= chunk;
        }
    }
    ASSERT_TRUE(write_end_marker(out));
    // Buffered bytes may reach the file only at this point, so a full disk can show up here after
    // successful fwrite calls. The file must also be closed before the program reads it.
    ASSERT_EQ(std::fclose(out), 0);
}

// Right-aligns a size in the 12-character column of the list view; "1.5 KiB" would get five spaces
// in front. Longer text comes back unchanged, as happens with "16777216.0 TiB" (14 characters),
// which then pushes the rest of its row to the right.
std::string right12(const std::string& text)
{
    return text.size() >= 12 ? text : std::string(12 - text.size(), ' ') + text;
}

// Compares the two streams and the exit status exactly. EXPECT_ is used so that one run reports
// every mismatch, and a failure is located in this function, which is why the looping tests add
// SCOPED_TRACE.
void expect_run(const RunResult& run, const std::string& out, const std::string& err, int status)
{
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.status, status);
}

// The photos/ archive: a directory and one BCH-coded file inside it.
std::vector<EntryRecord> photos_entries()
{
    // 1536 bytes print as "1.5 KiB" and 1024 as "1.0 KiB". The polynomial id 0x2a prints as
    // "002a", and rs_level stays at the 2 set by file_entry, giving "BCH 002a r2".
    EntryRecord photo = file_entry("photos/a.jpg", 1536, 1024);
    photo.flags = ENTRY_FLAG_BCH;
    photo.bch_poly_id = 0x2a;
    photo.crc16 = 0x1f2e;
    return {dir_entry("photos/"), photo};
}

// The path column is 40 wide, followed by a space and a size column of 12, so "original" ends at
// column 53. The header is a separate string because some failures print it with no rows below.
const std::string LIST_HEADER =
    "path                                         original       stored  lvl ecc       crc16\n";
// Rows without the summary line, one per entry in stored order, so that first_lines can cut them
// to the number shown before a failure.
const std::string PHOTOS_LIST_ROWS =
    "photos/                                           0 B          0 B  6   RS r0     ffff\n"
    "photos/a.jpg                                  1.5 KiB      1.0 KiB  6   BCH 002a r2  1f2e\n";
// Same role as LIST_HEADER, for the wider inspect view.
const std::string INSPECT_HEADER =
    "path                                     type       perm symbolic    mtime (UTC)              "
    "original       stored  lvl ecc       crc16\n";
// Must keep one line per entry, in the same order as PHOTOS_LIST_ROWS: the damage tests cut both
// strings with the same row count.
const std::string PHOTOS_INSPECT_ROWS =
    "photos/                                  directory  0755 drwxr-xr-x  2024-05-06 12:30:00 UTC  "
    "        0 B          0 B    6 RS r0    ffff\n"
    "photos/a.jpg                             file       0644 -rw-r--r--  2024-05-06 12:31:07 UTC  "
    "    1.5 KiB      1.0 KiB    6 BCH 002a r2 1f2e\n";
// The first line is the archive name as given on the command line, so this text fits only an
// archive passed as "photos.ulvr". The size shown is the original one, 1536 bytes, not the stored
// 1024.
const std::string PHOTOS_TREE =
    "photos.ulvr\n"
    "└── photos/\n"
    "    └── a.jpg (1.5 KiB)\n"
    "\n"
    "1 directories, 1 files\n";

// Moves end just past one newline per round and returns the text up to there; a count of 0 gives
// an empty string. The text must hold at least count lines: a failed find returns npos, and adding
// 1 wraps end back to 0.
std::string first_lines(const std::string& text, std::size_t count)
{
    std::size_t end = 0;
    for (std::size_t i = 0; i < count; ++i)
        end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

// Each test gets its own fixture object and so its own temporary directory, which lets tests reuse
// names such as photos.ulvr.
class ViewsTest : public ::testing::Test {
protected:
    TempDir dir;
    // Runs the program with the temporary directory as its working directory, so archives can be
    // given by bare name and messages and tree roots show that bare name. Selectors and date
    // options follow the archive.
    RunResult view(const std::string& mode, const std::string& archive,
                   const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args{mode, archive};
        args.insert(args.end(), more.begin(), more.end());
        return run_ulvar(args, dir.path());
    }
};

TEST_F(ViewsTest, ListExample)
{
    write_archive(dir / "photos.ulvr", photos_entries());
    expect_run(view("-l", "photos.ulvr"),
               LIST_HEADER + PHOTOS_LIST_ROWS + "2 entries\n", "", 0);
}

TEST_F(ViewsTest, InspectExample)
{
    write_archive(dir / "photos.ulvr", photos_entries());
    expect_run(view("-i", "photos.ulvr"),
               INSPECT_HEADER + PHOTOS_INSPECT_ROWS + "2 entries (1 directories, 1 files)\n",
               "", 0);
}

TEST_F(ViewsTest, TreeExampleWithPathAsTyped)
{
    // docs/a has no entry of its own; the path of x.bin creates it, and it still counts, which
    // makes 2 directories from one stored directory. The entries are stored with b.txt first,
    // while the tree prints a/ first.
    write_archive(dir / "docs.ulvr",
                  {dir_entry("docs/"), file_entry("docs/b.txt", 2048, 3000),
                   file_entry("docs/a/x.bin", 10, 300)});
    const std::string tree =
        "└── docs/\n"
        "    ├── a/\n"
        "    │   └── x.bin (10 B)\n"
        "    └── b.txt (2.0 KiB)\n"
        "\n"
        "2 directories, 2 files\n";
    // Three spellings of the same file: the root line must repeat the argument as typed, neither
    // shortened nor made absolute.
    expect_run(view("-tr", "docs.ulvr"), "docs.ulvr\n" + tree, "", 0);
    expect_run(view("--tree", "./docs.ulvr"), "./docs.ulvr\n" + tree, "", 0);
    // The / operator binds tighter than +, so the newline is part of the joined name and the tree
    // text is appended after it.
    expect_run(view("-tr", dir / "docs.ulvr"), dir / "docs.ulvr\n" + tree, "", 0);
}

TEST_F(ViewsTest, EmptyArchiveInAllViews)
{
    write_archive(dir / "empty.ulvr", {});
    // 16 bytes of archive header plus the 2-byte end marker.
    ASSERT_EQ(read_file(dir / "empty.ulvr").size(), 18u);
    expect_run(view("-l", "empty.ulvr"), LIST_HEADER + "0 entries\n", "", 0);
    expect_run(view("-i", "empty.ulvr"),
               INSPECT_HEADER + "0 entries (0 directories, 0 files)\n", "", 0);
    expect_run(view("-tr", "empty.ulvr"), "empty.ulvr\n\n0 directories, 0 files\n", "", 0);
}

TEST_F(ViewsTest, NotAnArchive)
{
    write_archive(dir / "good.ulvr", photos_entries());
    const std::string good = read_file(dir / "good.ulvr");
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each case spoils a good archive in one way: the four magic bytes, the version byte at offset
    // 4, or the length. 15 bytes is one short of the archive header. Adding '\0' as a char keeps
    // the zero byte, which a C string literal would lose.
    std::vector<Case> cases = {
        {"magic.ulvr", "ULVX" + good.substr(4)},
        {"lower.ulvr", "ulvr" + good.substr(4)},
        {"version0.ulvr", good.substr(0, 4) + '\0' + good.substr(5)},
        {"version2.ulvr", good.substr(0, 4) + '\2' + good.substr(5)},
        {"short.ulvr", good.substr(0, 15)},
        {"nothing.ulvr", ""},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, c.bytes);
        const std::string err = std::string("ulvar: ") + c.name + " is not an ulvar archive (bad magic/version)\n";
        for (const char* mode : {"-l", "-i", "-tr"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            // Even the column header is held back: nothing goes to standard output until the
            // archive header has been accepted. The status is 3 for bad content, against 2 for a
            // file that cannot be opened.
            expect_run(view(mode, c.name), "", err, 3);
        }
    }
}

TEST_F(ViewsTest, MissingArchive)
{
    // The reason is built with strerror so that the expected text follows the C library's wording.
    const std::string err = std::string("ulvar: cannot open missing.ulvr: ") + std::strerror(ENOENT) + "\n";
    for (const char* mode : {"-l", "-i", "-tr"}) {
        SCOPED_TRACE(mode);
        expect_run(view(mode, "missing.ulvr"), "", err, 2);
    }
}

// Damage after the first entry: its row is printed, then the message.
TEST_F(ViewsTest, DamageAfterTheFirstEntry)
{
    write_archive(dir / "good.ulvr", photos_entries());
    const std::string good = read_file(dir / "good.ulvr");
    // Offsets in the photos archive: the second entry header starts at 16 + 82 + 7 = 105, where 82
    // is the fixed part of an entry header and 7 the length of "photos/".
    const std::size_t second = 16 + 82 + 7;  // header, then photos/ with no data
    // 105 + 82 + 12 = 199, where 12 is the length of "photos/a.jpg".
    const std::size_t data = second + 82 + 12;
    // Ties the offsets to the real format: 199 + 1024 + 2 = 1225 bytes. If the header layout
    // changes, the test stops here instead of cutting at the wrong places.
    ASSERT_EQ(good.size(), data + 1024 + 2);
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t rows;  // rows shown before the failure
    };
    std::vector<Case> cases = {
        {"cut inside the second header", good.substr(0, second + 40), 1},
        {"cut after one byte of the second header", good.substr(0, second + 1), 1},
        {"cut inside the second path", good.substr(0, second + 82 + 5), 1},
        // The second header is whole: its row is shown, the next read fails.
        {"cut inside the stored data", good.substr(0, data + 500), 2},
        {"cut before the end marker", good.substr(0, good.size() - 2), 2},
        {"cut inside the end marker", good.substr(0, good.size() - 1), 2},
    };
    // Flips the lowest and the highest bit at four places spread over the 82-byte header, which
    // adds eight cases. Each must be rejected before the row is printed, hence one row, wherever
    // in the header the flipped bit lies.
    for (int bit : {0, 7}) {
        for (std::size_t offset : {std::size_t{2}, std::size_t{6}, std::size_t{30}, std::size_t{80}}) {
            std::string flipped = good;
            flipped[second + offset] = static_cast<char>(flipped[second + offset] ^ (1 << bit));
            cases.push_back({"flipped bit", flipped, 1});
        }
    }
    const std::string err = "ulvar: truncated or corrupt entry header\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "bad.ulvr", c.bytes);
        // Rows are printed as the scan goes, so those before the damage stay, but the summary line
        // is missing.
        expect_run(view("-l", "bad.ulvr"), LIST_HEADER + first_lines(PHOTOS_LIST_ROWS, c.rows), err, 3);
        expect_run(view("-i", "bad.ulvr"), INSPECT_HEADER + first_lines(PHOTOS_INSPECT_ROWS, c.rows), err, 3);
        expect_run(view("-tr", "bad.ulvr"), "", err, 3);  // the tree draws only at the end
    }
}

TEST_F(ViewsTest, DamageInTheFirstHeader)
{
    write_archive(dir / "good.ulvr", photos_entries());
    std::string bytes = read_file(dir / "good.ulvr");
    // Byte 4 of the first entry header, which follows the 16-byte archive header. The archive
    // header itself stays valid, so list and inspect get as far as their column header, unlike the
    // files in NotAnArchive.
    bytes[16 + 4] ^= 0x10;
    write_file(dir / "bad.ulvr", bytes);
    const std::string err = "ulvar: truncated or corrupt entry header\n";
    expect_run(view("-l", "bad.ulvr"), LIST_HEADER, err, 3);
    expect_run(view("-i", "bad.ulvr"), INSPECT_HEADER, err, 3);
    expect_run(view("-tr", "bad.ulvr"), "", err, 3);
}

TEST_F(ViewsTest, StoredSizeThatCannotBeSkipped)
{
    // A size above the largest file offset, and one that would carry the
    // position past it, cannot be a seek; the first entry's row stays printed.
    const struct {
        // The size is shown in TiB, that is divided by 2^40: 2^64 - 1 rounds to 2^24 = 16777216.0,
        // and values at or just below 2^63 round to 2^23 = 8388608.0. The third value fits a
        // signed offset, but the data starts at 16 + 82 + 2 + 82 + 8 = 190, and 190 plus the size
        // passes the largest offset.
        uint64_t stored;
        const char* shown;
    } cases[] = {
        {UINT64_MAX, "16777216.0 TiB"},
        {uint64_t{INT64_MAX} + 1, "8388608.0 TiB"},
        {uint64_t{INT64_MAX} - 10, "8388608.0 TiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EntryRecord huge = file_entry("huge.bin", 1, c.stored);
        huge.rs_level = 0;
        huge.crc16 = 0xabcd;
        // No data is written, since sizes like these can be neither filled nor seeked over. The
        // entry header is intact, so huge.bin still gets its row and the failure comes when its
        // data is to be skipped.
        write_archive(dir / "huge.ulvr", {dir_entry("d/"), huge}, Data::none);
        const std::string err = "ulvar: truncated archive\n";
        expect_run(view("-l", "huge.ulvr"),
                   LIST_HEADER +
                       "d/                                                0 B          0 B  6   RS r0     ffff\n"
                       "huge.bin                                          1 B " +
                       right12(c.shown) + "  6   RS r0     abcd\n",
                   err, 3);
        expect_run(view("-tr", "huge.ulvr"), "", err, 3);
    }
}

// An EndMarker that is not the last two bytes is damage: a zeroed entry
// header reads as one. The entries before it are shown as usual, with the
// summary, and the scan's message follows.
TEST_F(ViewsTest, EndMarkerBeforeTheEndOfTheFileIsDamage)
{
    write_archive(dir / "photos.ulvr", photos_entries());
    const std::string good = read_file(dir / "photos.ulvr");
    const std::size_t second = 16 + 82 + 7;  // header, then photos/ with no data
    std::string zeroed = good;
    // Overwrites the whole fixed header and leaves the length alone, so the path, the data and the
    // real end marker become the trailing bytes.
    zeroed.replace(second, 82, std::string(82, '\0'));
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t rows;  // entries before the EndMarker that was read
    };
    // In the last two cases both entries are intact and the excess follows a proper end marker, so
    // both rows are expected. The second marker shows that even a valid-looking ending counts as
    // trailing bytes.
    const Case cases[] = {
        {"zeroed second header", zeroed, 1},
        {"one byte after the end marker", good + "x", 2},
        {"a second end marker", good + std::string(2, '\0'), 2},
    };
    const std::string err = "ulvar: photos.ulvr has trailing bytes after the end marker\n";
    const std::string tree_one =
        "photos.ulvr\n"
        "└── photos/\n"
        "\n"
        "1 directories, 0 files\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reuses the name photos.ulvr because both the error message and the root line of
        // PHOTOS_TREE contain it.
        write_file(dir / "photos.ulvr", c.bytes);
        const bool both = c.rows == 2;
        // The summary appears here, unlike with a corrupt header, because the scan did reach an
        // end marker; the exit status is still 3.
        expect_run(view("-l", "photos.ulvr"),
                   LIST_HEADER + first_lines(PHOTOS_LIST_ROWS, c.rows) +
                       (both ? "2 entries\n" : "1 entries\n"),
                   err, 3);
        expect_run(view("-i", "photos.ulvr"),
                   INSPECT_HEADER + first_lines(PHOTOS_INSPECT_ROWS, c.rows) +
                       (both ? "2 entries (1 directories, 1 files)\n"
                             : "1 entries (1 directories, 0 files)\n"),
                   err, 3);
        expect_run(view("-tr", "photos.ulvr"), both ? PHOTOS_TREE : tree_one, err, 3);
        // A filter that matches nothing still says so before the damage.
        expect_run(view("-l", "photos.ulvr", {"nothing"}),
                   LIST_HEADER + "no entries match the given selector(s)\n", err, 3);
        // With no match the tree view prints the message alone, without the root line or the
        // counts.
        expect_run(view("-tr", "photos.ulvr", {"nothing"}),
                   "no entries match the given selector(s)\n", err, 3);
    }
}

TEST_F(ViewsTest, SetIdAndStickyLetters)
{
    // The special bits share the execute letters: 04755 has owner execute, giving "rws"; 02644
    // lacks group execute, giving a capital "S"; 01777 has execute for others, giving "t". The
    // sizes 1023 and 1024 sit on either side of the switch from B to KiB, and 1100 / 1024 = 1.07
    // is shown as 1.1.
    EntryRecord tool = file_entry("bin/tool", 1023, 1100, 04755);
    tool.level = 0;
    EntryRecord shared = file_entry("shared/file", 1024, 2000, 02644);
    shared.flags = ENTRY_FLAG_BCH;
    shared.bch_poly_id = 0x52;
    shared.rs_level = 4;
    write_archive(dir / "modes.ulvr", {tool, dir_entry("tmp/", 01777), shared});
    expect_run(view("-i", "modes.ulvr"),
               INSPECT_HEADER +
                   "bin/tool                                 file       4755 -rwsr-xr-x  2024-05-06 12:31:07 UTC  "
                   "     1023 B      1.1 KiB    0 RS r2    1234\n"
                   "tmp/                                     directory  1777 drwxrwxrwt  2024-05-06 12:30:00 UTC  "
                   "        0 B          0 B    6 RS r0    ffff\n"
                   "shared/file                              file       2644 -rw-r-Sr--  2024-05-06 12:31:07 UTC  "
                   "    1.0 KiB      2.0 KiB    6 BCH 0052 r4 1234\n"
                   "3 entries (1 directories, 2 files)\n",
               "", 0);
}

TEST_F(ViewsTest, InspectShowsOnlyTheLowTwelveModeBitsAndDashForUnrepresentableTime)
{
    // 0170644 has bits above the low twelve; masked with 07777 it leaves 0644. INT64_MAX seconds
    // lies far beyond any year the calendar functions can hold, so the time column holds a dash
    // padded to its usual width.
    EntryRecord odd = file_entry("odd", 5, 5, 0170644, INT64_MAX);
    write_archive(dir / "odd.ulvr", {odd});
    expect_run(view("-i", "odd.ulvr"),
               INSPECT_HEADER +
                   "odd                                      file       0644 -rw-r--r--  -                    "
                   "         5 B          5 B    6 RS r2    1234\n"
                   "1 entries (0 directories, 1 files)\n",
               "", 0);
}

TEST_F(ViewsTest, TreeOrderAndCounts)
{
    // Names sort by byte value, so "B.txt" comes before "a.txt", and directories are not grouped
    // apart from files. z/inner creates z before the entry "z/" arrives, and the two must merge
    // into one directory.
    write_archive(dir / "order.ulvr",
                  {file_entry("z/inner", 1, 1), file_entry("y", 2, 2), file_entry("a.txt", 3, 3),
                   file_entry("B.txt", 4, 4), dir_entry("z/")});
    expect_run(view("-tr", "order.ulvr"),
               "order.ulvr\n"
               "├── B.txt (4 B)\n"
               "├── a.txt (3 B)\n"
               "├── y (2 B)\n"
               "└── z/\n"
               "    └── inner (1 B)\n"
               "\n"
               "1 directories, 4 files\n",
               "", 0);

    // Neither a nor a/b is stored; both come from the file's path and are counted.
    write_archive(dir / "deep.ulvr", {file_entry("a/b/c.txt", 1536, 1)});
    expect_run(view("-tr", "deep.ulvr"),
               "deep.ulvr\n"
               "└── a/\n"
               "    └── b/\n"
               "        └── c.txt (1.5 KiB)\n"
               "\n"
               "2 directories, 1 files\n",
               "", 0);
}

TEST_F(ViewsTest, TreeMergesRepeatsAndPromotesFilesToDirectories)
{
    // "x" first arrives as a file, then as a directory; the repeated file
    // "k" keeps its first size; doubled separators leave no empty names.
    write_archive(dir / "merge.ulvr",
                  {file_entry("x", 9, 9), file_entry("x/y", 1, 1), file_entry("k", 5, 5),
                   file_entry("k", 7, 7), dir_entry("e//f/")});
    expect_run(view("-tr", "merge.ulvr"),
               "merge.ulvr\n"
               "├── e/\n"
               "│   └── f/\n"
               "├── k (5 B)\n"
               "└── x/\n"
               "    └── y (1 B)\n"
               "\n"
               "3 directories, 2 files\n",
               "", 0);
}

TEST_F(ViewsTest, FiltersThatMatchNothing)
{
    // An empty selection is not an error, so the status stays 0 throughout.
    write_archive(dir / "photos.ulvr", photos_entries());
    struct Case {
        std::vector<std::string> args;
        const char* line;
    };
    // The message names the kinds of filter in use: selectors, dates or both. "photo" shows that a
    // selector does not match a mere prefix of a name, while "photos" in the last case does match
    // and it is the year that rules the entries out.
    const std::vector<Case> cases = {
        {{"nothing"}, "no entries match the given selector(s)\n"},
        {{"photos/b.jpg", "photo"}, "no entries match the given selector(s)\n"},
        {{"-datestart", "2030-01-01"}, "no entries match the given date filter(s)\n"},
        {{"-dateend", "2024-05-05"}, "no entries match the given date filter(s)\n"},
        {{"-year", "2023"}, "no entries match the given date filter(s)\n"},
        {{"photos", "-year", "2023"}, "no entries match the given selector(s) and date filter(s)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        expect_run(view("-l", "photos.ulvr", c.args), LIST_HEADER + c.line, "", 0);
        expect_run(view("-i", "photos.ulvr", c.args), INSPECT_HEADER + c.line, "", 0);
        expect_run(view("-tr", "photos.ulvr", c.args), c.line, "", 0);
    }
}

TEST_F(ViewsTest, FiltersSelectEntries)
{
    write_archive(dir / "photos.ulvr", photos_entries());
    // The selector names the file only; the directory entry is not shown.
    expect_run(view("-l", "photos.ulvr", {"photos/a.jpg"}),
               LIST_HEADER +
                   "photos/a.jpg                                  1.5 KiB      1.0 KiB  6   BCH 002a r2  1f2e\n"
                   "1 entries\n",
               "", 0);
    // 12:30:00 is before the start: only the file passes the date test.
    expect_run(view("-i", "photos.ulvr", {"photos", "-datestart", "2024-05-06T12:30:01"}),
               INSPECT_HEADER +
                   "photos/a.jpg                             file       0644 -rw-r--r--  2024-05-06 12:31:07 UTC  "
                   "    1.5 KiB      1.0 KiB    6 BCH 002a r2 1f2e\n"
                   "1 entries (0 directories, 1 files)\n",
               "", 0);
    // The end limit is inclusive: the directory's time equals it and passes, while the file, 67
    // seconds later, is left out.
    expect_run(view("-tr", "photos.ulvr", {"-dateend", "2024-05-06T12:30:00"}),
               "photos.ulvr\n"
               "└── photos/\n"
               "\n"
               "1 directories, 0 files\n",
               "", 0);
    // Both entries are from 2024, so the result must equal the unfiltered tree.
    expect_run(view("-tr", "photos.ulvr", {"-year", "2024"}), PHOTOS_TREE, "", 0);
}

TEST_F(ViewsTest, LongPathPushesTheRowRight)
{
    // 51 characters, 11 more than the path column holds. The path is printed whole and the
    // remaining columns move right by 11 instead of the name being cut.
    const std::string path = "a-directory-name-of-some-length/and-a-file-name.txt";
    ASSERT_GT(path.size(), 40u);
    write_archive(dir / "long.ulvr", {file_entry(path, 0, 0)});
    expect_run(view("-l", "long.ulvr"),
               LIST_HEADER + path + "          0 B          0 B  6   RS r2     1234\n1 entries\n",
               "", 0);
    expect_run(view("-i", "long.ulvr"),
               INSPECT_HEADER + path +
                   " file       0644 -rw-r--r--  2024-05-06 12:31:07 UTC          0 B          0 B    6 RS r2    "
                   "1234\n1 entries (0 directories, 1 files)\n",
               "", 0);
}

// Every stored path of 65535 bytes adds 32767 nodes to the tree, some 3 MB
// of memory for 64 KB of archive. Under a limit the tree cannot fit in, the
// run must end through the program's out-of-memory path, not abort.
TEST_F(ViewsTest, TreeThatExhaustsMemoryEndsWithTheOutOfMemoryStatus)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not honour an address-space limit";
#endif
    std::vector<EntryRecord> entries;
    // The leading numbers 10000 to 10039 keep the paths from sharing nodes; with equal beginnings
    // the tree would merge them into one chain and fit in memory.
    for (int i = 0; i < 40; ++i) {
        std::string path = std::to_string(10000 + i);
        // Adds "/a" while two more bytes still fit, so the path comes as close to the limit as
        // possible without passing it.
        while (path.size() + 2 <= MAX_STORED_PATH)
            path += "/a";
        // A stored size of 0 keeps the file small: the next header follows the path directly.
        entries.push_back(file_entry(path, 1, 0));
    }
    write_archive(dir / "deep.ulvr", entries);
    // ulimit -v counts in KiB, so 65536 is 64 MiB, well under the roughly 120 MB that 40 such
    // paths need. The shell takes the program's path as $0 and the rest as $@, and exec runs it in
    // the same limited process, so its status comes back directly.
    const RunResult run = run_program_capture(
        {"/bin/sh", "-c", "ulimit -v 65536 && exec \"$0\" \"$@\"", ulvar_binary(), "-tr", "deep.ulvr"},
        dir.path());
    // Standard output stays empty because the tree is drawn only after the scan has finished.
    expect_run(run, "", "ulvar: out of memory\n", 2);
}

// Entries claiming terabytes of stored data, left as holes in the file: the
// views must seek over them. Reading the data would take hours; the whole
// archive occupies a few kilobytes of disk.
TEST_F(ViewsTest, ViewsReadOnlyHeadersOfHugeSparseArchive)
{
    std::vector<EntryRecord> entries{dir_entry("big/")};
    // Each size needs more than 32 bits. Cut to 32 bits, 4 GiB would turn into 0 and 5 GiB into 1
    // GiB, and the next header would be looked for in the wrong place.
    const uint64_t sizes[] = {uint64_t{5} << 30, uint64_t{1} << 40, (uint64_t{3} << 40) + 12345,
                              uint64_t{4} << 30};
    // The original size is 100 bytes below the stored one. For part1 that is just under 1 TiB, so
    // it prints as "1024.0 GiB" beside "1.0 TiB": the unit is chosen before the number is rounded.
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        entries.push_back(file_entry("big/part" + std::to_string(i), sizes[i] - 100, sizes[i]));
    const std::string archive = dir / "big.ulvr";
    write_archive(archive, entries, Data::holes);
    struct stat status {};
    ASSERT_EQ(stat(archive.c_str(), &status), 0);
    // Checks the setup itself: over 4 TiB in length but under 1 MiB on disk, st_blocks being in
    // units of 512 bytes. On a file system without holes the test fails here.
    EXPECT_GT(static_cast<uint64_t>(status.st_size), uint64_t{4} << 40);
    EXPECT_LT(static_cast<uint64_t>(status.st_blocks) * 512, uint64_t{1} << 20);

    expect_run(view("-l", "big.ulvr"),
               LIST_HEADER +
                   "big/                                              0 B          0 B  6   RS r0     ffff\n"
                   "big/part0                                     5.0 GiB      5.0 GiB  6   RS r2     1234\n"
                   "big/part1                                  1024.0 GiB      1.0 TiB  6   RS r2     1234\n"
                   "big/part2                                     3.0 TiB      3.0 TiB  6   RS r2     1234\n"
                   "big/part3                                     4.0 GiB      4.0 GiB  6   RS r2     1234\n"
                   "5 entries\n",
               "", 0);
    // For the inspect view the status, an empty error stream and the summary are enough; the count
    // of 5 shows that the scan got past all the holes.
    const RunResult inspect = view("-i", "big.ulvr");
    EXPECT_EQ(inspect.status, 0);
    EXPECT_EQ(inspect.err, "");
    EXPECT_NE(inspect.out.find("\n5 entries (1 directories, 4 files)\n"), std::string::npos);
    expect_run(view("-tr", "big.ulvr"),
               "big.ulvr\n"
               "└── big/\n"
               "    ├── part0 (5.0 GiB)\n"
               "    ├── part1 (1024.0 GiB)\n"
               "    ├── part2 (3.0 TiB)\n"
               "    └── part3 (4.0 GiB)\n"
               "\n"
               "1 directories, 4 files\n",
               "", 0);
}

}  // namespace
