// ulvar -a end to end: creation of a missing archive, the in-place append
// (only the new entries and the count change), the rebuild when a stored path
// repeats, the inputs that are left out, archives the scan refuses, and real
// write failures that must leave the archive exactly as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_walk.h"
#include "file_checks.h"
#include "test_support.h"
#include "util/byte_order.h"

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// Report lines of the entries from index first on.
std::string report_lines(const WalkedArchive& archive, std::size_t first)
{
    std::string out;
    for (std::size_t i = first; i < archive.entries.size(); ++i)
        out += report_line(archive.entries[i].record);
    return out;
}

// The archive is named as it was spelled on the command line, and "entries" stays plural for one:
// ("a.ulvr", 1, 4) gives "added 1 entries to a.ulvr (4 entries total)". The tail goes before the
// newline.
std::string added_summary(const std::string& archive, std::size_t added, unsigned total,
                          const char* tail = "")
{
    return "ulvar: added " + std::to_string(added) + " entries to " + archive + " (" +
           std::to_string(total) + " entries total)" + tail + "\n";
}

// total counts the entries after the run and replaced the old ones dropped. An archive of 3 that
// loses 2 and gains 1 reports 2 total, 2 replaced.
std::string replaced_summary(const std::string& archive, std::size_t added, unsigned total,
                             std::size_t replaced, const char* tail = "")
{
    return "ulvar: added " + std::to_string(added) + " entries to " + archive + " (" +
           std::to_string(total) + " entries total, " + std::to_string(replaced) + " replaced)" +
           tail + "\n";
}

// Takes a start and a count, not an end. from + count must not pass the end of the bytes, so
// callers first check sizes or that the archive could be walked.
Bytes slice(const Bytes& bytes, uint64_t from, uint64_t count)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// Numbered lines of text, cut to exactly count bytes, so the last line may be partial. The word
// makes files of different names differ in content.
Bytes text_bytes(std::size_t count, const std::string& word)
{
    std::string text;
    for (int line = 0; text.size() < count; ++line)
        text += word + " line " + std::to_string(line) + ": the quick brown fox\n";
    text.resize(count);
    return Bytes(text.begin(), text.end());
}

// ulvar's messages name skipped files by their resolved absolute path. If the temporary directory
// is reached through a symbolic link, expected texts built from the unresolved path would not
// match.
std::string real_path(const std::string& path)
{
    char buffer[PATH_MAX];
    EXPECT_NE(realpath(path.c_str(), buffer), nullptr);
    return buffer;
}

// Each test gets its own directory, and ulvar runs there unless another one is given. The tests
// pass short relative names to ulvar and use at() for their own file access.
class AppendTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = real_path(temp_.path()); }

    std::string at(const std::string& name) const { return root_ + "/" + name; }

    // An empty cwd stands for the root directory.
    RunResult run(const Strings& args, const std::string& cwd = "")
    {
        return run_ulvar(args, cwd.empty() ? root_ : cwd);
    }

    // Writes a file below the root, creating its directories.
    void put(const std::string& name, const Bytes& content)
    {
        // The path holds at least the slash that at() adds, so rfind finds one. For a plain name
        // the directory is the root itself, which exists already.
        std::string path = at(name);
        std::size_t slash = path.rfind('/');
        make_dir(path.substr(0, slash));
        write_file(path, content);
    }

    // A new archive through append's own creation path.
    void make_archive(const std::string& archive, const Strings& inputs, const std::string& cwd = "")
    {
        Strings args{"-a", archive};
        args.insert(args.end(), inputs.begin(), inputs.end());
        RunResult r = run(args, cwd);
        // A failed ASSERT leaves only this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err, "");
    }

    // The archive tests clean, and extracts clean with the given files.
    void expect_clean(const std::string& archive, const std::map<std::string, Bytes>& files,
                      const std::string& cwd = "")
    {
        RunResult tested = run({"-t", archive}, cwd);
        EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
        EXPECT_EQ(tested.err, "");
        // A new numbered directory for each extraction, so files from an earlier one cannot pass
        // for this one's. The path is absolute because cwd may be another directory.
        std::string dest = at("extracted-" + std::to_string(++extractions_));
        RunResult extracted = run({"-y", "-d", archive, dest}, cwd);
        EXPECT_EQ(extracted.status, 0) << extracted.out << extracted.err;
        EXPECT_EQ(extracted.err, "");
        // Only the listed files are compared; other entries are covered by the two clean runs
        // alone.
        for (const auto& [stored, content] : files)
            EXPECT_EQ(read_bytes(dest + "/" + stored), content) << stored;
    }

    TempDir temp_;
    std::string root_;
    int extractions_ = 0;
};

TEST_F(AppendTest, MissingArchiveIsCreatedAsCompressWould)
{
    Bytes x = text_bytes(3000, "x"), f = text_bytes(700, "f");
    put("d/x", x);
    put("f", f);
    RunResult r = run({"-a", "new.ulvr", "d", "f"});
    WalkedArchive archive = walk_archive(at("new.ulvr"));
    ASSERT_TRUE(archive.ok);
    EXPECT_EQ(stored_paths(archive), (Strings{"d/", "d/x", "f"}));
    EXPECT_EQ(archive.entry_count, 3u);
    uint64_t orig = 0, stored = 0;
    // The summary line gives the sums over all entries, directories included, so they are taken
    // from the archive itself.
    for (const auto& entry : archive.entries) {
        orig += entry.record.orig_size;
        stored += entry.record.stored_size;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Creation reports every entry from index 0 and ends with "wrote" and the sizes, where an
    // append to an existing archive says "added".
    EXPECT_EQ(r.out, report_lines(archive, 0) + "ulvar: wrote new.ulvr (3 entries, " + human(orig) +
                         " -> " + human(stored) + ")\n");
    expect_clean("new.ulvr", {{"d/x", x}, {"f", f}});
}

TEST_F(AppendTest, NewFileIsAddedInPlaceAndOnlyTheCountChanges)
{
    put("d/x", text_bytes(2000, "x"));
    put("f", text_bytes(500, "f"));
    ASSERT_NO_FATAL_FAILURE(make_archive("a.ulvr", {"d", "f"}));
    // Set explicitly so that the later permission check does not depend on the umask.
    ASSERT_EQ(chmod(at("a.ulvr").c_str(), 0644), 0);
    Bytes before = read_bytes(at("a.ulvr"));
    Bytes g = random_bytes(5000, 7);
    put("g", g);

    RunResult r = run({"-a", "a.ulvr", "g"});
    Bytes after = read_bytes(at("a.ulvr"));
    WalkedArchive archive = walk_archive(at("a.ulvr"));
    ASSERT_TRUE(archive.ok);
    ASSERT_EQ(stored_paths(archive), (Strings{"d/", "d/x", "f", "g"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, report_lines(archive, 3) + added_summary("a.ulvr", 1, 4));

    const WalkedEntry& added = archive.entries[3];
    // The new entry starts on the old two-byte end marker. With an archive of 100 bytes and an
    // entry of 50, it fills 98 to 147, the marker moves to 148, and the file ends at 150 bytes.
    EXPECT_EQ(added.offset, before.size() - 2);
    ASSERT_EQ(after.size(), before.size() + added.length);
    // The entry count is the little-endian 32-bit number at bytes 6 to 9. The bytes before it must
    // not change, nor those from 10 up to the old marker: 10 + (size - 12) = size - 2.
    EXPECT_EQ(slice(after, 0, 6), slice(before, 0, 6));
    EXPECT_EQ(get_le32(after.data() + 6), 4u);
    EXPECT_EQ(slice(after, 10, before.size() - 12), slice(before, 10, before.size() - 12));
    EXPECT_EQ(slice(after, after.size() - 2, 2), (Bytes{0, 0}));
    // Updated in place: the file keeps its permissions.
    EXPECT_EQ(permission_bits(at("a.ulvr")), 0644u);
    EXPECT_EQ(temp_files_in(root_), Strings{});
    expect_clean("a.ulvr", {{"g", g}});
}

TEST_F(AppendTest, RepeatedStoredPathRebuildsWithTheNewEntryLast)
{
    put("a", text_bytes(1500, "old"));
    Bytes x = text_bytes(2500, "x");
    put("d/x", x);
    ASSERT_NO_FATAL_FAILURE(make_archive("a.ulvr", {"a", "d"}));
    // Neither owner-only nor a new file's bits: the rebuilt archive keeps its own.
    ASSERT_EQ(chmod(at("a.ulvr").c_str(), 0640), 0);
    Bytes before_bytes = read_bytes(at("a.ulvr"));
    WalkedArchive before = walk_archive(at("a.ulvr"));
    ASSERT_EQ(stored_paths(before), (Strings{"a", "d/", "d/x"}));
    // The new content differs in length from the old, 4000 bytes against 1500, so the size
    // recorded in the last entry tells which version was kept.
    Bytes a = random_bytes(4000, 3);
    put("a", a);

    RunResult r = run({"-a", "a.ulvr", "a"});
    Bytes after_bytes = read_bytes(at("a.ulvr"));
    WalkedArchive after = walk_archive(at("a.ulvr"));
    ASSERT_TRUE(after.ok);
    ASSERT_EQ(stored_paths(after), (Strings{"d/", "d/x", "a"}));
    EXPECT_EQ(after.entry_count, 3u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, report_lines(after, 2) + replaced_summary("a.ulvr", 1, 3, 1));
    // The kept entries are copied byte for byte, in their old order, from 16 on.
    EXPECT_EQ(after.entries[0].offset, 16u);
    for (int i = 0; i < 2; ++i) {
        // Old entry 0 is the replaced "a", so kept entry i was entry i + 1 before. Its offset
        // moves down, but its bytes must be the same.
        const WalkedEntry& old_entry = before.entries[i + 1];
        const WalkedEntry& new_entry = after.entries[i];
        EXPECT_EQ(slice(after_bytes, new_entry.offset, new_entry.length),
                  slice(before_bytes, old_entry.offset, old_entry.length));
    }
    EXPECT_EQ(after.entries[2].record.orig_size, a.size());
    EXPECT_EQ(permission_bits(at("a.ulvr")), 0640u);
    EXPECT_EQ(temp_files_in(root_), Strings{});
    expect_clean("a.ulvr", {{"a", a}, {"d/x", x}});
}

TEST_F(AppendTest, StoredDirectoryIsNotAddedAgainButItsNewFileIs)
{
    make_dir(at("d"));
    // The directory is still empty here, so the archive holds the single entry d/.
    ASSERT_NO_FATAL_FAILURE(make_archive("a.ulvr", {"d"}));
    Bytes before = read_bytes(at("a.ulvr"));
    Bytes y = text_bytes(900, "y");
    put("d/y", y);

    RunResult r = run({"-a", "a.ulvr", "d"});
    WalkedArchive archive = walk_archive(at("a.ulvr"));
    ASSERT_TRUE(archive.ok);
    ASSERT_EQ(stored_paths(archive), (Strings{"d/", "d/y"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, report_lines(archive, 1) + added_summary("a.ulvr", 1, 2));
    // Starting at 16, a count of size - 18 ends at size - 2: this is the stored d/ entry without
    // the header and the end marker. It must not have been written anew.
    EXPECT_EQ(slice(read_bytes(at("a.ulvr")), 16, before.size() - 18), slice(before, 16, before.size() - 18));
    expect_clean("a.ulvr", {{"d/y", y}});
}

TEST_F(AppendTest, EmptyStoredDirectoryLeavesNothingToAdd)
{
    make_dir(at("d"));
    ASSERT_NO_FATAL_FAILURE(make_archive("a.ulvr", {"d"}));
    Bytes before = read_bytes(at("a.ulvr"));
    // The only candidate is d/, which is stored already. That is no failure: the status is 0, and
    // the archive must not be rewritten even with equal content elsewhere, such as a temporary
    // file left behind.
    RunResult r = run({"-a", "a.ulvr", "d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "ulvar: nothing to add to a.ulvr\n");
    EXPECT_EQ(read_bytes(at("a.ulvr")), before);
    EXPECT_EQ(temp_files_in(root_), Strings{});
}

TEST_F(AppendTest, ArchiveAmongTheInputsIsSkipped)
{
    Bytes f = text_bytes(800, "f"), g = text_bytes(600, "g");
    put("f", f);
    ASSERT_NO_FATAL_FAILURE(make_archive("a.ulvr", {"f"}));
    put("g", g);
    // The message gives the full path although the command line says just a.ulvr.
    const std::string skipped = "ulvar: skipping " + at("a.ulvr") + " (it is the archive)\n";

    RunResult with_file = run({"-a", "a.ulvr", "a.ulvr", "g"});
    WalkedArchive archive = walk_archive(at("a.ulvr"));
    ASSERT_TRUE(archive.ok);
    ASSERT_EQ(stored_paths(archive), (Strings{"f", "g"}));
    // A skipped input makes the status 2 even though g was added, and the summary says so in its
    // tail.
    EXPECT_EQ(with_file.status, 2);
    EXPECT_EQ(with_file.err, skipped);
    EXPECT_EQ(with_file.out,
              report_lines(archive, 1) + added_summary("a.ulvr", 1, 2, " [some files skipped]"));

    // Taken after the first append, since this second run must leave that result as it is.
    Bytes before = read_bytes(at("a.ulvr"));
    RunResult alone = run({"-a", "a.ulvr", "a.ulvr"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err, skipped);
    EXPECT_EQ(alone.out, "ulvar: nothing to add to a.ulvr\n");
    EXPECT_EQ(read_bytes(at("a.ulvr")), before);
    expect_clean("a.ulvr", {{"f", f}, {"g", g}});
}

// An input that cannot be read is skipped, and the run fails with 2 whether
// or not anything else was added; with nothing skipped, nothing to add is 0.
TEST_F(AppendTest, UnreadableInputIsStatusTwoEvenWithNothingToAdd)
{
    Bytes f = text_bytes(500, "f"), g = text_bytes(700, "g");
    put("f", f);
    put("g", g);
    put("secret", text_bytes(100, "secret"));
    make_dir(at("empty"));
    // The empty directory is stored now so that naming it again later adds nothing and skips
    // nothing.
    ASSERT_NO_FATAL_FAILURE(make_archive("a.ulvr", {"f", "empty"}));
    ASSERT_EQ(chmod(at("secret").c_str(), 0), 0);
    // Root reads through permission bits: run as an unprivileged user then.
    Strings prefix;
    // The prefix is a command line put before ulvar's own. Where no way to drop root's rights is
    // found, the file would be readable and the test has no meaning.
    if (!unprivileged_prefix(&prefix))
        GTEST_SKIP() << "running as root without setpriv";
    // The other user must be able to create a temporary file in the directory and to write the
    // archive. Otherwise the appends would fail for a reason not tested here.
    ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(at("a.ulvr").c_str(), 0666), 0);
    auto run_as = [&](const Strings& args) { return run_ulvar_after(prefix, args, root_); };
    const std::string skipped = "ulvar: skipping unreadable " + at("secret") + ": Permission denied\n";
    const Bytes before = read_bytes(at("a.ulvr"));

    EXPECT_EQ(run_as({"-a", "a.ulvr", "secret"}),
              (RunResult{2, "ulvar: nothing to add to a.ulvr\n", skipped}));
    // A directory that is already stored must not hide the skipped file: the status stays 2. The
    // next run names only the directory and ends with 0.
    EXPECT_EQ(run_as({"-a", "a.ulvr", "empty", "secret"}),
              (RunResult{2, "ulvar: nothing to add to a.ulvr\n", skipped}));
    EXPECT_EQ(run_as({"-a", "a.ulvr", "empty"}), (RunResult{0, "ulvar: nothing to add to a.ulvr\n", ""}));
    EXPECT_EQ(read_bytes(at("a.ulvr")), before);

    // The unreadable file comes first, so this also shows that the append goes on to the inputs
    // after it.
    RunResult with_file = run_as({"-a", "a.ulvr", "secret", "g"});
    WalkedArchive archive = walk_archive(at("a.ulvr"));
    ASSERT_TRUE(archive.ok);
    // The inputs were given as f, empty, but empty/ is expected first: the order here is not that
    // of the command line.
    ASSERT_EQ(stored_paths(archive), (Strings{"empty/", "f", "g"}));
    EXPECT_EQ(with_file, (RunResult{2, report_lines(archive, 2) +
                                           added_summary("a.ulvr", 1, 3, " [some files skipped]"),
                                    skipped}));
}

// However the archive path is spelled, the walk meets the archive file itself
// and must leave it out.
TEST_F(AppendTest, ArchiveInsideAWalkedDirectoryIsNeverStored)
{
    // None of these equals the path dir/a.ulvr that the walk of dir meets, so comparing the path
    // strings would not recognise the archive.
    const Strings spellings{"./dir/a.ulvr", "dir/../dir/a.ulvr", "link.ulvr"};
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        const std::string& spelling = spellings[i];
        SCOPED_TRACE(spelling);
        // Each spelling gets its own working directory, so the archives and files of one case do
        // not affect the next.
        const std::string work = "case" + std::to_string(i);
        const std::string cwd = at(work);
        Bytes seed = text_bytes(400, "seed"), f = text_bytes(1200, "f");
        put(work + "/seed", seed);
        put(work + "/dir/f", f);
        ASSERT_NO_FATAL_FAILURE(make_archive("dir/a.ulvr", {"seed"}, cwd));
        if (spelling == "link.ulvr") {
            ASSERT_EQ(symlink("dir/a.ulvr", (cwd + "/link.ulvr").c_str()), 0);
        }

        RunResult r = run({"-a", spelling, "dir"}, cwd);
        // Read through the real path, not the spelling. Had the append replaced the link with a
        // new file, the archive here would still hold seed alone.
        WalkedArchive archive = walk_archive(cwd + "/dir/a.ulvr");
        ASSERT_TRUE(archive.ok);
        EXPECT_EQ(stored_paths(archive), (Strings{"seed", "dir/", "dir/f"}));
        EXPECT_EQ(r.status, 2);
        // The message shows the resolved path for every spelling, while the summary below repeats
        // the spelling given.
        EXPECT_EQ(r.err, "ulvar: skipping " + cwd + "/dir/a.ulvr (it is the archive)\n");
        EXPECT_EQ(r.out,
                  report_lines(archive, 1) + added_summary(spelling, 2, 3, " [some files skipped]"));
        expect_clean(spelling, {{"seed", seed}, {"dir/f", f}}, cwd);
    }
}

TEST_F(AppendTest, ArchiveCreatedInsideItsOwnInputStaysOutOfItself)
{
    Bytes f = text_bytes(1200, "f");
    put("dir/f", f);
    // There is no archive yet when this run starts. The file it creates inside dir must be left
    // out silently, with no message about skipping and status 0.
    RunResult created = run({"-a", "./dir/a.ulvr", "dir"});
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.err, "");
    ASSERT_EQ(stored_paths(walk_archive(at("dir/a.ulvr"))), (Strings{"dir/", "dir/f"}));

    // Again: dir/ is stored already, dir/f is replaced, the archive is skipped.
    RunResult again = run({"-a", "./dir/a.ulvr", "dir"});
    WalkedArchive archive = walk_archive(at("dir/a.ulvr"));
    ASSERT_TRUE(archive.ok);
    EXPECT_EQ(stored_paths(archive), (Strings{"dir/", "dir/f"}));
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, "ulvar: skipping " + at("dir/a.ulvr") + " (it is the archive)\n");
    EXPECT_EQ(again.out, report_lines(archive, 1) +
                             replaced_summary("./dir/a.ulvr", 1, 2, 1, " [some files skipped]"));
    // Temporary files belong beside the archive, which here is in dir and not in the root.
    EXPECT_EQ(temp_files_in(at("dir")), Strings{});
    expect_clean("dir/a.ulvr", {{"dir/f", f}});
}

TEST_F(AppendTest, ArchiveThatFailsTheScanIsUntouched)
{
    // The damage is a plain function pointer, which a lambda without captures converts to. It
    // alters the bytes in place.
    struct Case {
        const char* name;
        void (*damage)(Bytes*);
        const char* message;
    };
    // In the second row, 16 is where the first entry starts, so byte 36 lies within that entry and
    // one flipped bit must be noticed. The third row cuts off exactly the two-byte end marker.
    const Case cases[] = {
        {"trailing byte", [](Bytes* b) { b->push_back(0); }, "has trailing bytes after the end marker"},
        {"corrupt entry header", [](Bytes* b) { (*b)[16 + 20] ^= 0x08; },
         "is truncated or has a corrupt entry header"},
        {"no end marker", [](Bytes* b) { b->resize(b->size() - 2); },
         "is truncated or has a corrupt entry header"},
        {"bad magic", [](Bytes* b) { (*b)[1] ^= 0x01; }, "is not an ulvar archive (bad magic/version)"},
    };
    put("f", text_bytes(700, "f"));
    put("g", text_bytes(300, "g"));
    ASSERT_NO_FATAL_FAILURE(make_archive("good.ulvr", {"f"}));
    const Bytes good = read_bytes(at("good.ulvr"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row damages a new copy of the good archive, so the faults do not add up.
        Bytes damaged = good;
        c.damage(&damaged);
        write_file(at("a.ulvr"), damaged);
        RunResult r = run({"-a", "a.ulvr", "g"});
        EXPECT_EQ(r.status, 3);
        // No report line may appear: the archive is refused before anything is said to be added.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("ulvar: a.ulvr ") + c.message + "\n");
        // The damaged archive must be left exactly as it was found, without any attempt to mend
        // it.
        EXPECT_EQ(read_bytes(at("a.ulvr")), damaged);
    }

    make_dir(at("folder.ulvr"));
    RunResult r = run({"-a", "folder.ulvr", "g"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    // The scan refuses a directory as a failed open; append ends with 3 for
    // every scan failure.
    EXPECT_EQ(r.err, "ulvar: cannot open folder.ulvr: Is a directory\n");
    EXPECT_EQ(temp_files_in(root_), Strings{});
    EXPECT_EQ(temp_files_in(at("folder.ulvr")), Strings{});
}

TEST_F(AppendTest, SecondAppendOfTheSameInputsKeepsTheEntryCount)
{
    Bytes x = text_bytes(1000, "x"), y = random_bytes(1500, 11), f = text_bytes(300, "f");
    put("d/x", x);
    put("d/y", y);
    put("f", f);
    ASSERT_NO_FATAL_FAILURE(make_archive("a.ulvr", {"d", "f"}));

    // The stored d/ is passed over while its two files and f are replaced: 4 - 3 + 3 = 4 entries.
    // The report therefore starts at index 1.
    RunResult r = run({"-a", "a.ulvr", "d", "f"});
    WalkedArchive archive = walk_archive(at("a.ulvr"));
    ASSERT_TRUE(archive.ok);
    EXPECT_EQ(stored_paths(archive), (Strings{"d/", "d/x", "d/y", "f"}));
    EXPECT_EQ(archive.entry_count, 4u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, report_lines(archive, 1) + replaced_summary("a.ulvr", 3, 4, 3));
    expect_clean("a.ulvr", {{"d/x", x}, {"d/y", y}, {"f", f}});
}

// Two inputs with the same stored path are both written; only entries already
// in the archive can be replaced, and one old entry is replaced once.
TEST_F(AppendTest, InputsWithTheSameStoredPathAreBothWritten)
{
    struct Case {
        const char* name;
        Strings seed_inputs;
        std::string summary;
    };
    // Both rows end with three entries: 1 + 2 with nothing replaced, and 2 - 1 + 2 where the
    // stored x gives way. A file named on the command line is stored under its last component, so
    // p/x, q/x and r/x are all x.
    const Case cases[] = {
        {"new path", {"seed"}, added_summary("a.ulvr", 2, 3)},
        {"stored path", {"seed", "r/x"}, replaced_summary("a.ulvr", 2, 3, 1)},
    };
    Bytes p = text_bytes(500, "p"), q = text_bytes(900, "q");
    put("seed", text_bytes(200, "seed"));
    put("r/x", text_bytes(100, "r"));
    put("p/x", p);
    put("q/x", q);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed so that make_archive creates the archive anew instead of appending to the
        // previous row's.
        std::remove(at("a.ulvr").c_str());
        ASSERT_NO_FATAL_FAILURE(make_archive("a.ulvr", c.seed_inputs));

        RunResult r = run({"-a", "a.ulvr", "p/x", "q/x"});
        WalkedArchive archive = walk_archive(at("a.ulvr"));
        ASSERT_TRUE(archive.ok);
        ASSERT_EQ(stored_paths(archive), (Strings{"seed", "x", "x"}));
        EXPECT_EQ(archive.entry_count, 3u);
        // The order of the two entries named x is left open, so their sizes are sorted before
        // comparing. p has 500 bytes and q 900, which puts them in the expected order.
        std::vector<uint64_t> sizes{archive.entries[1].record.orig_size,
                                    archive.entries[2].record.orig_size};
        std::sort(sizes.begin(), sizes.end());
        EXPECT_EQ(sizes, (std::vector<uint64_t>{p.size(), q.size()}));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, report_lines(archive, 1) + c.summary);
        // Only -t is run here: extracting would write both entries to the same file x, and one
        // content would be lost.
        RunResult tested = run({"-t", "a.ulvr"});
        EXPECT_EQ(tested.status, 0);
        EXPECT_EQ(tested.err, "");
    }
}

// Where the archive already holds a path more than once, replacing it
// replaces every entry under it: one entry per path remains.
TEST_F(AppendTest, ReplacingARepeatedPathLeavesOneEntry)
{
    Bytes p = text_bytes(500, "p"), q = text_bytes(900, "q"), r = text_bytes(700, "r");
    put("seed", text_bytes(200, "seed"));
    put("p/x", p);
    put("q/x", q);
    put("r/x", r);
    // The repeated path is made by the two inputs that share a name, as the check that follows
    // confirms.
    ASSERT_NO_FATAL_FAILURE(make_archive("a.ulvr", {"seed", "p/x", "q/x"}));
    ASSERT_EQ(stored_paths(walk_archive(at("a.ulvr"))), (Strings{"seed", "x", "x"}));

    RunResult result = run({"-a", "a.ulvr", "r/x"});
    WalkedArchive archive = walk_archive(at("a.ulvr"));
    ASSERT_TRUE(archive.ok);
    EXPECT_EQ(stored_paths(archive), (Strings{"seed", "x"}));
    EXPECT_EQ(archive.entry_count, 2u);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Both old x entries count as replaced: 3 - 2 + 1 leaves 2 entries.
    EXPECT_EQ(result.out, report_lines(archive, 1) + replaced_summary("a.ulvr", 1, 2, 2));
    expect_clean("a.ulvr", {{"x", r}});
}

// Write failures forced with a file-size limit on the child: the write that
// would take a file past the limit fails with EFBIG.
class AppendFaultTest : public AppendTest {
protected:
    void SetUp() override
    {
        // Runs first because put and make_archive need root_, which the base class sets.
        AppendTest::SetUp();
        // The files hold random bytes, which hardly compress, so the stored sizes stay near 40000
        // and 30000 and the limits chosen from them fall where the tests intend.
        put("base", random_bytes(40000, 1));
        put("big", random_bytes(30000, 2));
        ASSERT_NO_FATAL_FAILURE(make_archive("a.ulvr", {"base"}));
        before_ = read_bytes(at("a.ulvr"));

        // The same append, unlimited, on a copy: its output and its growth.
        make_dir(at("ref"));
        write_file(at("ref/a.ulvr"), before_);
        RunResult ref = run({"-a", "ref/a.ulvr", "big"});
        ASSERT_EQ(ref.status, 0) << ref.err;
        reference_ = read_bytes(at("ref/a.ulvr"));
        // The end marker is only moved, so the difference in size is exactly the length of the new
        // entry.
        growth_ = reference_.size() - before_.size();
        // Cut before the summary, which names ref/a.ulvr. What remains is the entry's report line,
        // the same for an append to a.ulvr. An empty text would make the later comparison
        // meaningless.
        progress_ = ref.out.substr(0, ref.out.find("ulvar: added"));
        ASSERT_NE(progress_, "");
    }

    // Compares with before_, so a test that builds another archive must update that field first.
    // The -t run comes last, after the bytes and the temporary files have been looked at.
    void expect_untouched_and_clean(const std::string& archive = "a.ulvr")
    {
        EXPECT_EQ(read_bytes(at(archive)), before_);
        EXPECT_EQ(temp_files_in(root_), Strings{});
        RunResult tested = run({"-t", archive});
        EXPECT_EQ(tested.status, 0) << tested.err;
        EXPECT_EQ(tested.err, "");
    }

    Bytes before_, reference_;
    uint64_t growth_ = 0;  // the new entry's bytes
    std::string progress_;
};

TEST_F(AppendFaultTest, FailedInPlaceAppendRestoresTheArchive)
{
    const uint64_t old_size = before_.size();
    // Say the archive has 40100 bytes and the entry 30100: the entry starts at 40098, and the new
    // marker takes bytes 70198 and 70199.
    const uint64_t marker = old_size - 2 + growth_;  // where the new EndMarker goes
    struct Case {
        const char* name;
        uint64_t limit;
    };
    // With those sizes the limits are 55148, halfway into the entry; 70198, where the entry fits
    // but no byte of the marker; and 70199, which lets through one marker byte of two.
    const Case cases[] = {
        {"inside the copied entries", old_size - 2 + growth_ / 2},
        {"at the new end marker", marker},
        {"inside the new end marker", marker + 1},
    };
    // The text comes from strerror, so it matches the system's wording for the error.
    const std::string message = std::string("ulvar: failed appending to a.ulvr: ") + std::strerror(EFBIG) + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The encoded entries must still fit the temporary file.
        ASSERT_GE(c.limit, growth_);
        RunResult r = run_ulvar_with_file_limit({"-a", "a.ulvr", "big"}, c.limit, root_);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, message);
        // The entry was encoded and reported before the copy into the archive failed, so its line
        // is there but the summary is not.
        EXPECT_EQ(r.out, progress_);
        expect_untouched_and_clean();
    }
    // The restored archive takes the same append as if nothing had happened.
    RunResult r = run({"-a", "a.ulvr", "big"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Equal to the reference byte for byte, so the failed attempts left no trace in the length or
    // the count.
    EXPECT_EQ(read_bytes(at("a.ulvr")), reference_);
}

TEST_F(AppendFaultTest, FailureWhileEncodingIntoTheTemporaryFileLeavesTheArchive)
{
    // Half the entry's length is too little for the temporary file, so the failure comes before
    // the archive is written to at all.
    RunResult r = run_ulvar_with_file_limit({"-a", "a.ulvr", "big"}, growth_ / 2, root_);
    EXPECT_EQ(r.status, 2);
    // The message is not the one for a failed in-place append, and no report line comes out, which
    // tells the two stages apart.
    EXPECT_EQ(r.err, std::string("ulvar: cannot write a.ulvr: ") + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(r.out, "");
    expect_untouched_and_clean();
}

TEST_F(AppendFaultTest, FailedRebuildLeavesTheArchive)
{
    // base is replaced with different content: the rebuild must copy the
    // kept entry first, and that copy crosses the limit.
    put("note", text_bytes(300, "note"));
    std::remove(at("a.ulvr").c_str());
    ASSERT_NO_FATAL_FAILURE(make_archive("a.ulvr", {"base", "note"}));
    // expect_untouched_and_clean compares with before_, which still holds the archive that SetUp
    // made.
    before_ = read_bytes(at("a.ulvr"));
    put("note", text_bytes(600, "new note"));
    // 20000 bytes are plenty for the 600 bytes of new text, but not for the copy of base with its
    // 40000 random bytes.
    RunResult r = run_ulvar_with_file_limit({"-a", "a.ulvr", "note"}, 20000, root_);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("ulvar: failed rewriting a.ulvr: ") + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(r.out, "");
    expect_untouched_and_clean();
}

// Keeps a directory closed to new files for the life of the guard: by
// permissions for an ordinary user, by the immutable attribute for root
// (who ignores permissions).
class ClosedDirectory {
public:
    // Closing may fail, for example where the file system has no immutable attribute. The
    // constructor does not report it, so callers must ask closed() before relying on the guard.
    explicit ClosedDirectory(const std::string& path) : path_(path)
    {
        if (geteuid() != 0) {
            closed_ = chmod(path_.c_str(), 0555) == 0;
            return;
        }
        RunResult r = run_program_capture({"/usr/bin/chattr", "+i", path_});
        closed_ = r.status == 0;
        immutable_ = closed_;
    }
    ~ClosedDirectory()
    {
        // The immutable case is tested first because closed_ is true there too. It has to be
        // undone even when the test stops early, or the temporary directory could not be removed.
        if (immutable_)
            run_program_capture({"/usr/bin/chattr", "-i", path_});
        else if (closed_)
            chmod(path_.c_str(), 0755);
    }
    bool closed() const { return closed_; }

private:
    std::string path_;
    bool closed_ = false;
    bool immutable_ = false;
};

TEST_F(AppendTest, TemporaryFileThatCannotBeCreatedLeavesTheArchive)
{
    put("box/f", text_bytes(500, "f"));
    put("g", text_bytes(500, "g"));
    ASSERT_NO_FATAL_FAILURE(make_archive("box/a.ulvr", {"box/f"}));
    Bytes before = read_bytes(at("box/a.ulvr"));
    // Declared outside the block so that the result outlives the guard.
    RunResult r;
    {
        // The block opens the directory again before the checks, and on the skip path too, as
        // GTEST_SKIP returns and runs the destructor.
        ClosedDirectory closed(at("box"));
        if (!closed.closed())
            GTEST_SKIP() << "cannot close a directory to new files here";
        r = run({"-a", "box/a.ulvr", "g"});
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The directory is named: the temporary file's own name was never made.
    const std::string message = "ulvar: cannot create temp file in box: ";
    // Missing write permission gives EACCES and the immutable attribute EPERM, so the expected
    // text depends on who runs the test.
    EXPECT_TRUE(r.err == message + std::strerror(EACCES) + "\n" || r.err == message + std::strerror(EPERM) + "\n")
        << r.err;
    EXPECT_EQ(read_bytes(at("box/a.ulvr")), before);
    EXPECT_EQ(temp_files_in(at("box")), Strings{});
}

}  // namespace
