// Extraction and test, called in process on archives built byte by byte:
// directory creation, refused stored paths, links and occupied paths in the
// destination, permission bits, and headers whose sizes lie.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/fs_messages.h"
#include "extract_fixture.h"
#include "fs/extract.h"
#include "util/open_file.h"
#include "recording_reporter.h"
#include "test_support.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

Outcome run_extract(const std::string& archive, const char* destination, bool extract,
                    const EntryFilter& filter = EntryFilter{},
                    OverwritePolicy policy = OverwritePolicy::force)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Standard input gives no answer to a question.
    std::FILE* saved = stdin;
    stdin = std::fopen("/dev/null", "r");
    Outcome outcome;
    RunStatus run;
    extract_archive(archive.c_str(), destination, policy, extract, filter, fs_reporter(&run));
    outcome.status = run.status;
    std::fclose(stdin);
    stdin = saved;
    std::fflush(stdout);
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

std::string write_archive(const TempDir& dir, const std::vector<RawEntry>& entries)
{
    std::string path = dir / "arc.ulvr";
    write_file(path, raw_archive_bytes(entries));
    return path;
}

// Names directly inside a directory.
std::vector<std::string> names_in(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MakeDirectories, CreatesEveryLevelAndAcceptsExistingOnes)
{
    TempDir dir;
    EXPECT_EQ(make_directories(dir / "a/b/c"), 0);
    EXPECT_TRUE(is_directory(dir / "a/b/c"));
    EXPECT_EQ(make_directories(dir / "a/b/c"), 0);
    EXPECT_EQ(make_directories(dir / "a/b/"), 0);
    // Empty and single-dot components pass through unchanged.
    EXPECT_EQ(make_directories(dir / "x//y/./z/"), 0);
    EXPECT_TRUE(is_directory(dir / "x/y/z"));
    EXPECT_EQ(make_directories(dir.path()), 0);
}

TEST(MakeDirectories, FileInTheWayFailsWithTheFirstCause)
{
    TempDir dir;
    write_file(dir / "f", "content");
    errno = 0;
    EXPECT_EQ(make_directories(dir / "f"), -1);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(make_directories(dir / "f/sub/deeper"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(dir / "f"), "content");
}

// Beyond PATH_MAX the levels are made through descriptors; doubled and
// trailing slashes must not leave a level out, and a file in the way still
// gives the first cause.
TEST(MakeDirectories, PathsLongerThanPathMax)
{
    TempDir dir;
    const std::string level(200, 'n');
    std::string deep = dir.path();
    for (int i = 0; i < 25; ++i)
        deep += (i == 12 ? "//" : "/") + level;
    ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
    EXPECT_EQ(make_directories(deep + "/"), 0);
    struct stat status;
    ASSERT_EQ(stat_long_path(deep.c_str(), &status, true), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(make_directories(deep), 0);

    const std::string file = deep.substr(0, deep.size() - level.size() - 1) + "/f";
    const int fd = open_long_path(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    errno = 0;
    EXPECT_EQ(make_directories(file + "/a/b/"), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST(MakeDirectories, DanglingLinkIsNoDirectory)
{
    TempDir dir;
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(make_directories(dir / "link"), -1);
    EXPECT_FALSE(path_exists(dir / "nowhere"));
}

TEST(MakeDirectories, ReadOnlyParentReportsPermission)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root ignores directory permissions";
    TempDir dir;
    make_dir(dir / "ro");
    ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
    errno = 0;
    EXPECT_EQ(make_directories(dir / "ro/a/b"), -1);
    EXPECT_EQ(errno, EACCES);
}

// Stored paths the reader refuses. The archive's first entry carries one; the
// run must stop at that header before anything at all is created.
TEST(ExtractArchive, RefusedStoredPathsCreateNothing)
{
    TempDir dir;
    const std::string escaped = dir / "escaped";
    const std::vector<std::string> refused = {
        escaped,                        // absolute
        "/escaped",
        "..",
        "../escaped",
        "sub/../../escaped",
        "sub/..",
        std::string("escaped\0/../x", 13),  // a zero byte hides the rest from the system
        std::string("sub/escaped\0", 12),
    };
    for (const auto& path : refused) {
        SCOPED_TRACE(testing::PrintToString(path));
        for (bool is_dir : {false, true}) {
            RawEntry hostile = is_dir ? raw_dir_entry(path) : raw_file_entry(path, bytes_of("payload"));
            std::string archive = write_archive(
                dir, {hostile, raw_file_entry("after", bytes_of("later entry"))});
            Outcome outcome = run_extract(archive, (dir / "dest").c_str(), true);
            EXPECT_EQ(outcome.status, 3);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, "ulvar: truncated or corrupt entry header\n");
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"arc.ulvr"});
        }
    }
}

TEST(ExtractArchive, LinkAtTheOutputPathIsNeverWrittenThrough)
{
    TempDir dir;
    make_dir(dir / "dest");
    write_file(dir / "target", "keep");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "dest/link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "created").c_str(), (dir / "dest/dangling").c_str()), 0);
    std::string archive = write_archive(dir, {raw_file_entry("dangling", bytes_of("evil")),
                                              raw_file_entry("link", bytes_of("evil")),
                                              raw_file_entry("plain", bytes_of("fine"))});
    Outcome outcome = run_extract(archive, (dir / "dest").c_str(), true);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "  plain OK\n");
    EXPECT_EQ(outcome.err,
              "ulvar: cannot write " + dir / "dest/dangling" + ": Too many levels of symbolic links\n"
              "ulvar: cannot write " + dir / "dest/link" + ": Too many levels of symbolic links\n");
    EXPECT_EQ(read_file(dir / "target"), "keep");
    EXPECT_FALSE(path_exists(dir / "created"));
    EXPECT_EQ(read_file(dir / "dest/plain"), "fine");
}

// A link the user placed among the leading directories is followed, as tar
// does; the archive itself can never create one.
TEST(ExtractArchive, ExistingLinkedDirectoryInTheDestinationIsFollowed)
{
    TempDir dir;
    make_dir(dir / "dest");
    make_dir(dir / "elsewhere");
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "dest/linked").c_str()), 0);
    std::string archive = write_archive(dir, {raw_dir_entry("linked/"),
                                              raw_file_entry("linked/f", bytes_of("data"))});
    Outcome outcome = run_extract(archive, (dir / "dest").c_str(), true);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "  linked// (dir)\n  linked/f OK\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(read_file(dir / "elsewhere/f"), "data");
}

TEST(ExtractArchive, DirectoryThenFileOfTheSameName)
{
    TempDir dir;
    std::string archive = write_archive(dir, {raw_dir_entry("a/"),
                                              raw_file_entry("a", bytes_of("x")),
                                              raw_file_entry("b", bytes_of("y"))});
    Outcome outcome = run_extract(archive, (dir / "dest").c_str(), true);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "  a// (dir)\n  b OK\n");
    EXPECT_EQ(outcome.err, "ulvar: cannot write " + dir / "dest/a" + ": Is a directory\n");
    EXPECT_TRUE(is_directory(dir / "dest/a"));
    EXPECT_EQ(read_file(dir / "dest/b"), "y");
}

TEST(ExtractArchive, FileThenDirectoryOfTheSameName)
{
    TempDir dir;
    std::string archive = write_archive(dir, {raw_file_entry("a", bytes_of("x")),
                                              raw_dir_entry("a/"),
                                              raw_file_entry("a/b", bytes_of("y"))});
    Outcome outcome = run_extract(archive, (dir / "dest").c_str(), true);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "  a OK\n  a// (dir)\n");
    EXPECT_EQ(outcome.err,
              "ulvar: cannot create directory " + dir / "dest/a/" + ": File exists\n"
              "ulvar: cannot create " + dir / "dest/a" + ": File exists\n"
              "ulvar: cannot write " + dir / "dest/a/b" + ": Not a directory\n");
    EXPECT_EQ(read_file(dir / "dest/a"), "x");
}

TEST(ExtractArchive, PermissionBitsAreRestoredExactly)
{
    TempDir dir;
    struct Case {
        const char* name;
        uint32_t mode;
        mode_t expected;
    };
    const Case cases[] = {
        {"zero", 0, 0644},          {"private", 0600, 0600},   {"exec", 0755, 0755},
        {"setuid", 04755, 04755},   {"setgid", 02750, 02750},  {"sticky", 01644, 01644},
        {"all", 07777, 07777},      {"high_bits", 0100644, 0644},
    };
    std::vector<RawEntry> entries;
    std::string expected_out;
    for (const auto& c : cases) {
        entries.push_back(raw_file_entry(c.name, bytes_of(c.name), EncodeSettings{}, c.mode));
        expected_out += std::string("  ") + c.name + " OK\n";
    }
    std::string archive = write_archive(dir, entries);
    mode_t old_mask = umask(077);  // the bits come from the entry, not from the umask
    Outcome outcome = run_extract(archive, (dir / "dest").c_str(), true);
    umask(old_mask);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, expected_out);
    EXPECT_EQ(outcome.err, "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(permission_bits(dir / "dest" + "/" + c.name), c.expected);
        EXPECT_EQ(read_file(dir / "dest" + "/" + c.name), c.name);
    }
}

TEST(ExtractArchive, OverwritingTruncatesAndResetsTheBits)
{
    TempDir dir;
    make_dir(dir / "dest");
    write_file(dir / "dest/f", std::string(10000, 'o'));
    ASSERT_EQ(chmod((dir / "dest/f").c_str(), 0666), 0);
    std::string archive = write_archive(dir, {raw_file_entry("f", bytes_of("new"), EncodeSettings{}, 0640)});
    Outcome outcome = run_extract(archive, (dir / "dest").c_str(), true);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(read_file(dir / "dest/f"), "new");
    EXPECT_EQ(permission_bits(dir / "dest/f"), 0640);
}

TEST(ExtractArchive, DirectoryEntryDataIsReadAndDropped)
{
    TempDir dir;
    RawEntry with_data = raw_dir_entry("d/");
    with_data.data = bytes_of("0123456789");
    with_data.stored_size = with_data.data.size();
    std::string archive = write_archive(dir, {with_data, raw_file_entry("d/f", bytes_of("after"))});
    for (bool extract : {true, false}) {
        Outcome outcome = run_extract(archive, (dir / "dest").c_str(), extract);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, "  d// (dir)\n  d/f OK\n");
        EXPECT_EQ(outcome.err, "");
    }
    EXPECT_EQ(read_file(dir / "dest/d/f"), "after");
}

// A stored size far beyond the file must be refused before any read, seek or
// allocation, for selected and unselected entries alike.
TEST(ExtractArchive, StoredSizeBeyondTheFileStopsTheRun)
{
    TempDir dir;
    RawEntry liar = raw_file_entry("liar", bytes_of("short"));
    liar.stored_size = uint64_t{1} << 62;
    std::string archive = write_archive(dir, {raw_file_entry("first", bytes_of("one")), liar,
                                              raw_file_entry("last", bytes_of("two"))});
    Outcome all = run_extract(archive, (dir / "dest").c_str(), true);
    EXPECT_EQ(all.status, 3);
    EXPECT_EQ(all.out, "  first OK\n");
    EXPECT_EQ(all.err, "ulvar: entry liar claims more data than the file holds\n");
    EXPECT_EQ(read_file(dir / "dest/first"), "one");
    EXPECT_FALSE(path_exists(dir / "dest/last"));

    EntryFilter only_last;
    only_last.selectors = {"last"};
    Outcome filtered = run_extract(archive, nullptr, false, only_last);
    EXPECT_EQ(filtered.status, 3);
    EXPECT_EQ(filtered.out, "no entries match the given selector(s)\n");
    EXPECT_EQ(filtered.err, "ulvar: entry liar claims more data than the file holds\n");
}

TEST(ExtractArchive, SizeMismatchAfterDecodeSkipsTheEntry)
{
    TempDir dir;
    RawEntry wrong = raw_file_entry("wrong", bytes_of("seven b"));
    wrong.orig_size = 8;
    // A compressed entry whose content is longer than its header says.
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "a line that compresses well\n";
    RawEntry longer = raw_file_entry("longer", bytes_of(text));
    ASSERT_NE(longer.level, 0);
    longer.orig_size = text.size() - 1;
    std::string archive =
        write_archive(dir, {wrong, longer, raw_file_entry("next", bytes_of("n"))});
    for (bool extract : {true, false}) {
        Outcome outcome = run_extract(archive, (dir / "dest").c_str(), extract);
        EXPECT_EQ(outcome.status, 3);
        EXPECT_EQ(outcome.out, "  next OK\n");
        EXPECT_EQ(outcome.err, "ulvar: wrong: size mismatch after decode\n"
                               "ulvar: longer: size mismatch after decode\n");
    }
    EXPECT_FALSE(path_exists(dir / "dest/wrong"));
    EXPECT_FALSE(path_exists(dir / "dest/longer"));
}

// A stored CRC-16 of 0 on a blob whose CRC-16 is not 0: the header check
// cannot produce this, so the header is written by hand.
TEST(ExtractArchive, StoredCrcZeroIsReportedAsSuch)
{
    TempDir dir;
    EncodeSettings plain;
    plain.level = 0;
    plain.bch_t = 0;
    plain.rs_level = 1;
    const std::vector<uint8_t> content = bytes_of("123456789");  // stored: blob == content
    RawEntry entry = raw_file_entry("old", content, plain);
    ASSERT_EQ(entry.crc16, 0x29B1);
    entry.crc16 = 0;
    std::string archive = write_archive(dir, {entry, raw_file_entry("ok", bytes_of("fine"))});
    Outcome outcome = run_extract(archive, nullptr, false);
    EXPECT_EQ(outcome.status, 3);
    EXPECT_EQ(outcome.out, "  ok OK\n");
    EXPECT_EQ(outcome.err,
              "ulvar: entry CRC16 is 0000 but the decoded blob computes to 29b1: this archive "
              "predates the CRC16 migration, or the data is corrupt; re-create it\n"
              "ulvar: old: corrupt or unrecoverable data\n");
}

TEST(ExtractArchive, NoMatchLinesFollowTheScanEvenAfterAFailure)
{
    TempDir dir;
    std::vector<uint8_t> bytes = raw_archive_bytes({raw_file_entry("a", bytes_of("x"))});
    bytes[ARCHIVE_HEADER_SIZE + 40] ^= 0x01;  // breaks the header CRC-32
    std::string archive = dir / "arc.ulvr";
    write_file(archive, bytes);

    struct Case {
        std::vector<std::string> selectors;
        int64_t date_start;
        int year;
        const char* line;
    };
    const Case cases[] = {
        {{"a"}, -1, 0, "no entries match the given selector(s)\n"},
        {{"a"}, 0, 0, "no entries match the given selector(s) and date filter(s)\n"},
        {{}, -1, 2024, "no entries match the given date filter(s)\n"},
        {{}, -1, 0, ""},
    };
    for (const auto& c : cases) {
        EntryFilter filter;
        filter.selectors = c.selectors;
        filter.date_start = c.date_start;
        filter.year = c.year;
        Outcome outcome = run_extract(archive, nullptr, false, filter);
        EXPECT_EQ(outcome.status, 3);
        EXPECT_EQ(outcome.out, c.line);
        EXPECT_EQ(outcome.err, "ulvar: truncated or corrupt entry header\n");
    }
}

TEST(ExtractArchive, OpenFailuresReturnTheirStatus)
{
    TempDir dir;
    Outcome missing = run_extract(dir / "missing.ulvr", nullptr, false);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    write_file(dir / "bad.ulvr", "ULVX\x01");
    Outcome bad = run_extract(dir / "bad.ulvr", nullptr, false);
    EXPECT_EQ(bad.status, 3);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "ulvar: " + dir / "bad.ulvr" + " is not an ulvar archive (bad magic/version)\n");
}

}  // namespace

// The library prints nothing and asks nothing itself: every line is an
// event told at its place, every question goes to the reporter, and a
// batch's lines come only after the files before them.
TEST(ExtractArchive, EveryLineAndQuestionGoesToTheReporterInOrder)
{
    TempDir dir;
    RawEntry wrong = raw_file_entry("d/wrong", bytes_of("seven b"));
    wrong.orig_size = 8;
    std::string archive = write_archive(dir, {raw_dir_entry("d/"), raw_file_entry("d/kept", bytes_of("new")),
                                              raw_file_entry("d/replaced", bytes_of("new")), wrong,
                                              raw_file_entry("d/unanswered", bytes_of("new")),
                                              raw_file_entry("d/fresh", bytes_of("f"))});
    const std::string dest = dir / "dest";
    for (const char* name : {"kept", "replaced", "unanswered"}) {
        ASSERT_EQ(make_directories(dest + "/d"), 0);
        write_file(dest + "/d/" + name, "old");
    }
    RecordingReporter recorder;
    recorder.answers = {Overwrite::skip, Overwrite::proceed};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    extract_archive(archive.c_str(), dest.c_str(), OverwritePolicy::ask, true, EntryFilter{},
                    recorder.reporter());
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(recorder.asked, (std::vector<std::string>{dest + "/d/kept", dest + "/d/replaced",
                                                        dest + "/d/unanswered"}));
    const std::vector<RecordedEvent> expected = {
        {FsEvent::stored_directory, "d/"},
        {FsEvent::skipped, "d/kept"},
        {FsEvent::restored, "d/replaced"},
        {FsEvent::size_mismatch, "d/wrong"},
        {FsEvent::skipped, "d/unanswered"},
        {FsEvent::restored, "d/fresh"},
    };
    EXPECT_EQ(recorder.events, expected);
    EXPECT_EQ(read_file(dest + "/d/kept"), "old");
    EXPECT_EQ(read_file(dest + "/d/replaced"), "new");
    EXPECT_EQ(read_file(dest + "/d/unanswered"), "old");
    EXPECT_EQ(read_file(dest + "/d/fresh"), "f");
}

// The command line's lines and statuses for the same events: the status is
// the highest any line calls for, a question without an answer counting 2.
TEST(ExtractArchive, CommandLineStatusIsTheHighestItsLinesCallFor)
{
    TempDir dir;
    RawEntry wrong = raw_file_entry("wrong", bytes_of("seven b"));
    wrong.orig_size = 8;
    const std::string sound = write_archive(dir, {raw_file_entry("a", bytes_of("x"))});
    const std::string damaged = dir / "damaged.ulvr";
    write_file(damaged, raw_archive_bytes({raw_file_entry("a", bytes_of("x")), wrong}));
    ASSERT_EQ(run_extract(sound, (dir / "dest").c_str(), true).status, 0);
    // The file is there now: the question, asked on standard error, ends
    // with standard input, of which run_extract gives none.
    const std::string shown = dir / "dest/a";
    const std::string question = "ulvar: " + shown + " exists. Overwrite? [y/N] \nulvar: no answer, " + shown +
                                 " kept (use -y to overwrite)\n";
    struct Case {
        std::string archive;
        int status;
        std::string more_err;
    };
    const Case cases[] = {
        {sound, 2, ""},
        {damaged, 3, "ulvar: wrong: size mismatch after decode\n"},  // damage outranks the question
    };
    for (const Case& c : cases) {
        Outcome outcome =
            run_extract(c.archive, (dir / "dest").c_str(), true, EntryFilter{}, OverwritePolicy::ask);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, "  a skipped\n");
        EXPECT_EQ(outcome.err, question + c.more_err);
    }
}
