// Creation, test and extraction with every thread count and beyond the
// sizes kept in memory: the same archive bytes and the same lines for one
// thread as for many, files larger than the in-memory spool, multi-member
// blobs that the lzip program accepts, and no partial file under a final
// name after a failed or interrupted run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_walk.h"
#include "extract_fixture.h"
#include "file_checks.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// Word text: compresses to about a fifth, and quickly at level 1.
std::string text(std::size_t size, uint64_t seed)
{
    static const char* words[] = {"archive", "damage", "parity", "member", "block", "sector",
                                  "repair",  "codeword", "field", "backup"};
    std::string s;
    s.reserve(size + 16);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
    int on_line = 0;
    while (s.size() < size) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        s += words[x % 10];
        s += ++on_line % 12 == 0 ? '\n' : ' ';
    }
    s.resize(size);
    return s;
}

// Runs ulvar with ULVAR_THREADS set (or unset for an empty value).
RunResult run_with_threads(const std::string& threads, const Strings& args, const std::string& cwd)
{
    if (threads.empty())
        unsetenv("ULVAR_THREADS");
    else
        setenv("ULVAR_THREADS", threads.c_str(), 1);
    RunResult result = run_ulvar(args, cwd);
    unsetenv("ULVAR_THREADS");
    return result;
}

// Creates t1.ulvr, t3.ulvr and t.ulvr from tree in dir with one thread,
// three and the default, with level (-0 .. -9), and checks that every count
// writes the same bytes and prints the same lines (the archive's name in
// the summary aside). The one-thread run's result.
RunResult create_with_every_thread_count(const std::string& level, const std::string& dir)
{
    RunResult first;
    Bytes first_archive;
    for (const std::string threads : {"1", "3", ""}) {
        const std::string archive = "t" + threads + ".ulvr";
        RunResult made = run_with_threads(threads, {"-c", level, "tree", archive}, dir);
        EXPECT_EQ(made.status, 0) << made.err;
        if (made.status != 0)
            return made;
        made.out.replace(made.out.find(archive), archive.size(), "A");
        const Bytes bytes = read_bytes(dir + "/" + archive);
        if (threads == "1") {
            first = made;
            first_archive = bytes;
            continue;
        }
        EXPECT_EQ(made.out, first.out) << threads;
        EXPECT_EQ(made.err, first.err) << threads;
        EXPECT_TRUE(bytes == first_archive) << "threads " << threads;
    }
    return first;
}

Strings names_in(const std::string& dir)
{
    Strings names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ParallelRuns : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return dir_ / name; }
    TempDir dir_;
};

TEST_F(ParallelRuns, EveryThreadCountWritesTheSameArchiveAndPrintsTheSameLines)
{
    make_dir(at("tree"));
    make_dir(at("tree/sub"));
    for (int i = 0; i < 40; ++i)
        write_file(at("tree/sub/f" + std::to_string(i)), text(static_cast<std::size_t>(i) * 4099, i));
    write_file(at("tree/noise"), random_bytes(300000, 2));
    write_file(at("tree/medium"), text(5u << 20, 77));  // three members at -1
    write_file(at("tree/large"), text(34u << 20, 78));  // streamed: past the in-memory size
    const RunResult first = create_with_every_thread_count("-1", dir_.path());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    WalkedArchive walked = walk_archive(at("t1.ulvr"));
    ASSERT_TRUE(walked.ok);
    EXPECT_EQ(walked.entries.size(), 45u);

    // Test and extraction print the same lines, in archive order, and
    // restore the same files.
    // With three threads the large file's members do not all fit in the
    // content decoded ahead: the later ones are decoded after the first.
    RunResult tested_one = run_with_threads("1", {"-t", "t1.ulvr"}, dir_.path());
    EXPECT_EQ(tested_one.status, 0) << tested_one.err;
    EXPECT_NE(tested_one.out.find("  tree/large OK\n"), std::string::npos);
    for (const std::string threads : {"3", ""}) {
        RunResult tested = run_with_threads(threads, {"-t", "t1.ulvr"}, dir_.path());
        EXPECT_EQ(tested.status, 0) << threads;
        EXPECT_EQ(tested.out, tested_one.out) << threads;
        EXPECT_EQ(tested.err, "") << threads;
    }
    for (const std::string threads : {"1", "3", ""}) {
        const std::string into = "out" + threads;
        RunResult extracted = run_with_threads(threads, {"-d", "t1.ulvr", into}, dir_.path());
        EXPECT_EQ(extracted.status, 0) << extracted.err;
        EXPECT_EQ(extracted.out, tested_one.out);
        for (const std::string name : {"sub/f0", "sub/f39", "noise", "medium", "large"})
            EXPECT_TRUE(read_bytes(at(into + "/tree/" + name)) == read_bytes(at("tree/" + name)))
                << threads << " " << name;
    }
}

// More small files than one publishing batch of extraction holds, with a
// file too large for memory among them: creation writes the entries before
// and after it straight to the archive, the large one through the stream,
// and extraction publishes a full batch while the next fills, then
// finishes it before the large file. Every thread count gives the same
// archive, the same lines and the same files.
TEST_F(ParallelRuns, ManySmallFilesAroundALargeOneGiveTheSameBytesAndLines)
{
    make_dir(at("tree"));
    make_dir(at("tree/a"));
    make_dir(at("tree/z"));
    for (int i = 0; i < 2100; ++i)
        write_file(at("tree/a/f" + std::to_string(i)), text(1000 + static_cast<std::size_t>(i % 7) * 900, i));
    write_file(at("tree/m_large"), text(34u << 20, 5));
    for (int i = 0; i < 400; ++i)
        write_file(at("tree/z/f" + std::to_string(i)), text(2000, 3000 + i));
    const RunResult first = create_with_every_thread_count("-0", dir_.path());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    WalkedArchive walked = walk_archive(at("t1.ulvr"));
    ASSERT_TRUE(walked.ok);
    EXPECT_EQ(walked.entries.size(), 2504u);

    RunResult tested = run_with_threads("1", {"-t", "t1.ulvr"}, dir_.path());
    ASSERT_EQ(tested.status, 0) << tested.err;
    for (const std::string threads : {"1", ""}) {
        const std::string into = "out" + threads;
        RunResult extracted = run_with_threads(threads, {"-d", "t1.ulvr", into}, dir_.path());
        EXPECT_EQ(extracted.status, 0) << extracted.err;
        EXPECT_EQ(extracted.err, "");
        EXPECT_EQ(extracted.out, tested.out) << threads;
        for (const std::string name : {"a/f0", "a/f2047", "a/f2048", "a/f2099", "m_large", "z/f0", "z/f399"})
            EXPECT_TRUE(read_bytes(at(into + "/tree/" + name)) == read_bytes(at("tree/" + name)))
                << threads << " " << name;
        EXPECT_EQ(names_in(at(into + "/tree/a")).size(), 2100u);
        EXPECT_EQ(names_in(at(into + "/tree/z")).size(), 400u);
    }
}

// Files of a megabyte and more are encoded first, the longest first, more
// of them than are ever started ahead at once, among small files and
// directories: they wait encoded for their turn, and every thread count
// writes the same archive and tells the same lines, in list order.
TEST_F(ParallelRuns, LargeFilesEncodedFirstAreWrittenInListOrder)
{
    make_dir(at("tree"));
    for (int d = 0; d < 10; ++d) {
        const std::string dir = "tree/d" + std::to_string(d);
        make_dir(at(dir));
        for (int i = 0; i < 30; ++i)
            write_file(at(dir + "/s" + std::to_string(i)), text(200 + static_cast<std::size_t>(i) * 97, d * 100 + i));
        for (int i = 0; i < 8; ++i) {
            // 1 MiB up to about 3 MiB, in no order of size.
            const std::size_t size = (std::size_t{1} << 20) + static_cast<std::size_t>((d * 8 + i) % 13) * 160000;
            write_file(at(dir + "/h" + std::to_string(i)), text(size, 5000 + d * 8 + i));
        }
    }
    write_file(at("tree/d9/zz_last"), random_bytes((std::size_t{1} << 20) - 1, 9));  // just below
    const RunResult first = create_with_every_thread_count("-0", dir_.path());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    WalkedArchive walked = walk_archive(at("t1.ulvr"));
    ASSERT_TRUE(walked.ok);
    ASSERT_EQ(walked.entries.size(), 1u + 10 * (1 + 30 + 8) + 1);
    // The lines follow the entries, in the archive's order.
    std::size_t from = 0;
    for (const auto& entry : walked.entries) {
        const std::size_t found = first.out.find(entry.record.path, from);
        ASSERT_NE(found, std::string::npos) << entry.record.path;
        from = found + entry.record.path.size();
    }
    RunResult extracted = run_with_threads("", {"-d", "t1.ulvr", "out"}, dir_.path());
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    for (const std::string name : {"d0/h0", "d4/h7", "d9/h6", "d9/s29", "d9/zz_last"})
        EXPECT_TRUE(read_bytes(at("out/tree/" + name)) == read_bytes(at("tree/" + name))) << name;
}

TEST_F(ParallelRuns, ContentPastTheInMemorySpoolRoundTripsThroughTmpdir)
{
    // Larger than a file read whole, and half incompressible, so that its
    // blob (level 1) is larger than the 16 MiB the spool keeps in memory,
    // yet smaller than the content.
    const Bytes noise = random_bytes(18u << 20, 5);
    std::string content(noise.begin(), noise.end());
    content += text(16u << 20, 9);
    write_file(at("big"), content);
    make_dir(at("tmp"));
    setenv("TMPDIR", at("tmp").c_str(), 1);
    RunResult made = run_ulvar({"-c", "-1", "big", "big.ulvr"}, dir_.path());
    RunResult tested = run_ulvar({"-t", "big.ulvr"}, dir_.path());
    RunResult extracted = run_ulvar({"-d", "big.ulvr", "out"}, dir_.path());
    unsetenv("TMPDIR");
    ASSERT_EQ(made.status, 0) << made.err;
    WalkedArchive walked = walk_archive(at("big.ulvr"));
    ASSERT_TRUE(walked.ok);
    ASSERT_EQ(walked.entries.size(), 1u);
    const EntryRecord& entry = walked.entries[0].record;
    EXPECT_EQ(entry.level, 1);
    EXPECT_GT(entry.blob_size, uint64_t{16} << 20);
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_EQ(tested.out, "  big OK\n");
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_TRUE(read_file(at("out/big")) == content);
    // The spool's file had no name: nothing is left in TMPDIR.
    EXPECT_EQ(names_in(at("tmp")), Strings{});

    // Without a usable TMPDIR the spool cannot grow past memory: creation
    // says so and leaves no archive; test and extraction still decode (the
    // entry is then decoded whole in memory).
    setenv("TMPDIR", at("missing").c_str(), 1);
    RunResult refused = run_ulvar({"-c", "-1", "big", "again.ulvr"}, dir_.path());
    RunResult still = run_ulvar({"-t", "big.ulvr"}, dir_.path());
    unsetenv("TMPDIR");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "ulvar: failed to encode " + at("big") +
                               " (temporary file: No such file or directory)\n");
    EXPECT_FALSE(path_exists(at("again.ulvr")));
    EXPECT_EQ(still.status, 0) << still.err;
    EXPECT_EQ(still.out, "  big OK\n");
}

TEST_F(ParallelRuns, AMultiMemberBlobIsAnLzipStreamTheLzipProgramAccepts)
{
    if (access("/usr/bin/lzip", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/lzip is not installed";
    const std::string content = text((5u << 20) + 1234, 3);
    write_file(at("doc"), content);
    // Without BCH and Reed-Solomon the stored data is the blob itself.
    RunResult made = run_ulvar({"-c", "-1", "-e", "0", "-r", "0", "doc", "doc.ulvr"}, dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    WalkedArchive walked = walk_archive(at("doc.ulvr"));
    ASSERT_TRUE(walked.ok);
    ASSERT_EQ(walked.entries.size(), 1u);
    const WalkedEntry& entry = walked.entries[0];
    ASSERT_EQ(entry.record.level, 1);
    ASSERT_EQ(entry.stored.size(), entry.record.blob_size);
    // Members of twice level 1's dictionary (2 MiB): three of them, each
    // found from the end through its trailer's member size.
    uint64_t end = entry.stored.size(), members = 0;
    while (end >= 20) {
        uint64_t size = 0;
        for (int i = 7; i >= 0; --i)
            size = size << 8 | entry.stored[end - 8 + i];
        ASSERT_LE(size, end);
        end -= size;
        ++members;
    }
    EXPECT_EQ(end, 0u);
    EXPECT_EQ(members, 3u);
    write_file(at("blob.lz"), entry.stored);
    RunResult checked = run_program_capture({"/usr/bin/lzip", "-t", at("blob.lz")});
    EXPECT_EQ(checked.status, 0) << checked.err;
    RunResult plain = run_program_capture({"/usr/bin/lzip", "-dc", at("blob.lz")});
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(plain.out == content);
}

TEST_F(ParallelRuns, FailedOrInterruptedStreamingLeavesNoFileUnderAFinalName)
{
    // Past the in-memory size, so both directions stream.
    const Bytes big = random_bytes(40u << 20, 6);
    write_file(at("big"), big);
    make_dir(at("keep"));

    // The archive would outgrow the file-size limit halfway.
    RunResult cut = run_ulvar_with_file_limit({"-c", "-0", "big", "keep/big.ulvr"}, 20u << 20, dir_.path());
    EXPECT_EQ(cut.status, 2);
    EXPECT_EQ(cut.err, "ulvar: cannot write keep/big.ulvr: File too large\n");
    EXPECT_EQ(names_in(at("keep")), Strings{});

    RunResult made = run_ulvar({"-c", "-0", "big", "big.ulvr"}, dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    // The extracted file would outgrow the limit: the content never appears
    // under its name, and the run goes on to its end.
    RunResult refused = run_ulvar_with_file_limit({"-d", "big.ulvr", "keep"}, 20u << 20, dir_.path());
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "ulvar: cannot write keep/big: File too large\n");
    EXPECT_EQ(names_in(at("keep")), Strings{});

    // Compressed, its members decoded several at once: the same refusal
    // and the same end, for one thread as for many.
    write_file(at("words"), text(40u << 20, 9));
    RunResult packed = run_ulvar({"-c", "-1", "words", "words.ulvr"}, dir_.path());
    ASSERT_EQ(packed.status, 0) << packed.err;
    for (const std::string threads : {"1", "3", ""}) {
        if (!threads.empty())
            setenv("ULVAR_THREADS", threads.c_str(), 1);
        RunResult words = run_ulvar_with_file_limit({"-d", "words.ulvr", "keep"}, 20u << 20, dir_.path());
        unsetenv("ULVAR_THREADS");
        EXPECT_EQ(words.status, 2) << threads;
        EXPECT_EQ(words.out, "") << threads;
        EXPECT_EQ(words.err, "ulvar: cannot write keep/words: File too large\n") << threads;
        EXPECT_EQ(names_in(at("keep")), Strings{}) << threads;
    }

    // Killed while it streams: nothing under the final name, no temporary.
    for (const Strings& args : {Strings{"-d", "big.ulvr", "keep"}, Strings{"-c", "-0", "big", "keep/k.ulvr"}}) {
        BackgroundRun running(args, dir_.path());
        for (int i = 0; i < 2000 && names_in(at("keep")).empty(); ++i)
            usleep(1000);
        ASSERT_EQ(kill(running.pid(), SIGTERM), 0);
        RunResult ended = running.finish();
        if (ended.status == 0)
            continue;  // finished before the signal landed: nothing to judge
        EXPECT_EQ(ended.status, 128 + SIGTERM) << args[0];
        EXPECT_EQ(names_in(at("keep")), Strings{}) << args[0];
    }
}

TEST_F(ParallelRuns, DamagedEntriesReportInArchiveOrderForEveryThreadCount)
{
    make_dir(at("tree"));
    for (int i = 0; i < 30; ++i)
        write_file(at("tree/f" + std::to_string(10 + i)), text(20000 + static_cast<std::size_t>(i) * 3001, i));
    RunResult made = run_ulvar({"-c", "-6", "-r", "0", "tree", "t.ulvr"}, dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    WalkedArchive walked = walk_archive(at("t.ulvr"));
    ASSERT_TRUE(walked.ok);
    ASSERT_EQ(walked.entries.size(), 31u);
    // Wreck two entries' data beyond every layer, and flip one bit of a
    // third (BCH repairs it): their lines must keep their places.
    Bytes archive = read_bytes(at("t.ulvr"));
    for (int victim : {5, 17}) {
        const WalkedEntry& entry = walked.entries[static_cast<std::size_t>(victim)];
        for (uint64_t i = 0; i < entry.record.stored_size; i += 7)
            archive[entry.data_offset + i] ^= 0xA5;
    }
    archive[walked.entries[23].data_offset + 100] ^= 0x08;
    write_file(at("t.ulvr"), archive);
    RunResult one = run_with_threads("1", {"-t", "t.ulvr"}, dir_.path());
    EXPECT_EQ(one.status, 3);
    EXPECT_NE(one.err.find("ulvar: tree/f14: corrupt or unrecoverable data\n"), std::string::npos) << one.err;
    EXPECT_LT(one.err.find("tree/f14:"), one.err.find("tree/f26:"));
    EXPECT_NE(one.out.find("  tree/f32 OK (BCH corrected 1 bits)\n"), std::string::npos) << one.out;
    for (const std::string threads : {"2", ""}) {
        RunResult many = run_with_threads(threads, {"-t", "t.ulvr"}, dir_.path());
        EXPECT_EQ(many.status, one.status) << threads;
        EXPECT_EQ(many.out, one.out) << threads;
        EXPECT_EQ(many.err, one.err) << threads;
    }
}

// What a directory holds, every level: relative path, kind and content.
std::string snapshot(const std::string& root)
{
    Strings lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string relative = std::filesystem::relative(entry.path(), root).string();
        if (entry.is_symlink())
            lines.push_back(relative + " -> " + std::filesystem::read_symlink(entry.path()).string());
        else if (entry.is_directory())
            lines.push_back(relative + "/");
        else
            lines.push_back(relative + " = " + read_file(entry.path().string()));
    }
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

// -d of ARCHIVE into INTO with THREADS and POLICY, the output directory
// named OUT in both streams so that runs into different directories compare.
RunResult extract_masked(const std::string& threads, const std::string& policy, const std::string& archive,
                         const std::string& into, const std::string& cwd)
{
    RunResult run = run_with_threads(threads, {"-d", policy, archive, into}, cwd);
    for (std::string* text : {&run.out, &run.err}) {
        for (std::size_t at = text->find(into); at != std::string::npos; at = text->find(into))
            text->replace(at, into.size(), "OUT");
    }
    return run;
}

// Files decoded ahead of their turn are written ahead too; what the run
// prints and leaves must still be what one entry after another gives: a
// file whose path an earlier file takes as a directory, leading directories
// no entry names, a path stored twice, and output paths already taken by a
// directory or a link, each among enough small entries that the threads run
// far ahead of the entry being handled.
TEST_F(ParallelRuns, FilesWrittenAheadEndAsWhenWrittenInTurn)
{
    std::vector<RawEntry> entries;
    auto fillers = [&entries](const std::string& dir, int count) {
        for (int i = 0; i < count; ++i)
            entries.push_back(raw_file_entry(dir + "/f" + std::to_string(i), bytes_of(text(200 + i * 37, i))));
    };
    fillers("fill", 150);
    entries.push_back(raw_file_entry("a", bytes_of("a file")));
    fillers("mid", 20);
    entries.push_back(raw_file_entry("a/b", bytes_of("below a file")));
    entries.push_back(raw_file_entry("deep/x/y/z", bytes_of("no directory entries")));
    entries.push_back(raw_file_entry("dup", bytes_of("first")));
    fillers("more", 30);
    entries.push_back(raw_file_entry("dup", bytes_of("second")));
    entries.push_back(raw_file_entry("taken", bytes_of("a directory is there")));
    entries.push_back(raw_file_entry("linked", bytes_of("a link is there")));
    fillers("tail", 150);
    write_file(at("arc.ulvr"), raw_archive_bytes(entries));

    struct Case {
        const char* policy;
        const char* dup;  // what dup holds afterwards
    };
    for (const Case& c : {Case{"-y", "second"}, Case{"-n", "first"}}) {
        RunResult one;
        std::string one_tree;
        for (const std::string threads : {"1", "3", ""}) {
            const std::string into = std::string("out") + c.policy + threads;
            make_dir(at(into));
            make_dir(at(into + "/taken"));
            ASSERT_EQ(symlink("elsewhere", at(into + "/linked").c_str()), 0);
            const RunResult run = extract_masked(threads, c.policy, "arc.ulvr", into, dir_.path());
            const std::string tree = snapshot(at(into));
            if (threads == "1") {
                one = run;
                one_tree = tree;
                EXPECT_EQ(run.status, 2) << run.err;
                EXPECT_NE(run.err.find("cannot write OUT/a/b"), std::string::npos) << run.err;
                EXPECT_NE(run.err.find("OUT/taken"), std::string::npos) << run.err;
                EXPECT_NE(run.err.find("cannot write OUT/linked"), std::string::npos) << run.err;
                EXPECT_EQ(read_file(at(into + "/a")), "a file");
                EXPECT_EQ(read_file(at(into + "/deep/x/y/z")), "no directory entries");
                EXPECT_EQ(read_file(at(into + "/dup")), c.dup) << c.policy;
                EXPECT_EQ(read_file(at(into + "/tail/f149")), text(200 + 149 * 37, 149));
                continue;
            }
            EXPECT_EQ(run.status, one.status) << c.policy << " threads " << threads;
            EXPECT_EQ(run.out, one.out) << c.policy << " threads " << threads;
            EXPECT_EQ(run.err, one.err) << c.policy << " threads " << threads;
            EXPECT_EQ(tree, one_tree) << c.policy << " threads " << threads;
        }
    }
}

// A tree whose walk meets special files, a link loop, links to directories
// walked already and a link out of the tree, with a directory of more
// subdirectories than one thread looks at alone and enough small files
// that the entries go straight to the archive: every thread count tells
// the same lines in the same order and writes the same bytes.
TEST_F(ParallelRuns, WalkOfAWideTreeWithLinksIsToldAlikeForEveryThreadCount)
{
    const std::string root = std::filesystem::canonical(dir_.path()).string();
    constexpr int DIRS = 70, FILES = 30;
    for (int d = 0; d < DIRS; ++d) {
        const std::string dir = "tree/d" + std::to_string(10 + d);
        make_dir(at(dir));
        for (int f = 0; f < FILES; ++f)
            write_file(at(dir + "/f" + std::to_string(f)), text(3000 + static_cast<std::size_t>(f), d * FILES + f));
    }
    make_dir(at("tree/d10/a/b/c"));
    write_file(at("tree/d10/a/b/c/deep"), "deep");
    make_dir(at("outside"));
    write_file(at("outside/x"), "outside x");
    write_file(at("outside/y"), "outside y");
    ASSERT_EQ(mkfifo(at("tree/d15/pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(at("tree/d60/pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink("..", at("tree/d20/up").c_str()), 0);
    ASSERT_EQ(symlink("../d31", at("tree/d30/side").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", at("tree/d40/out").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", at("tree/d41/again").c_str()), 0);

    const RunResult first = create_with_every_thread_count("-0", dir_.path());
    ASSERT_EQ(first.status, 0) << first.err;
    // The special files come in the order of their directories' listings;
    // the links after every real directory, in stored-path order.
    const std::string skip = "ulvar: skipping ";
    const Strings specials{skip + "special file " + root + "/tree/d15/pipe",
                           skip + "special file " + root + "/tree/d60/pipe"};
    const Strings links{skip + root + "/tree/d20/up (directory loop)",
                        skip + root + "/tree/d30/side (directory already walked)",
                        skip + root + "/tree/d41/again (directory already walked)"};
    Strings lines;
    for (std::size_t at = 0, end; (end = first.err.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(first.err.substr(at, end - at));
    ASSERT_EQ(lines.size(), 5u) << first.err;
    EXPECT_EQ(Strings(lines.begin() + 2, lines.end()), links);
    Strings listed(lines.begin(), lines.begin() + 2);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, specials);

    WalkedArchive walked = walk_archive(at("t1.ulvr"));
    ASSERT_TRUE(walked.ok);
    EXPECT_EQ(walked.entries.size(), 1u + DIRS + DIRS * FILES + 4 + 3);
    Strings paths;
    for (const auto& entry : walked.entries)
        paths.push_back(entry.record.path);
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    for (const std::string name : {"tree/d10/a/b/c/deep", "tree/d40/out/", "tree/d40/out/x", "tree/d40/out/y"})
        EXPECT_TRUE(std::binary_search(paths.begin(), paths.end(), name)) << name;
    EXPECT_FALSE(std::binary_search(paths.begin(), paths.end(), std::string("tree/d41/again/")));
}

// Past the first MiB the entries go straight to the file; a write refused
// there (a file-size limit, SIGXFSZ at its default) fails the run as it
// does through the stream: the previous archive is kept, no temporary file
// is left, and the lines printed are the first of the full run's, ending
// within a few runs of the failed write.
TEST_F(ParallelRuns, AWriteRefusedPastTheFirstMiBKeepsThePreviousArchive)
{
    // 40 MiB: more than the runs that may be on their way when the limit is
    // met, so that the failure is found before the last entry is handed on.
    for (int d = 0; d < 20; ++d) {
        make_dir(at("tree/d" + std::to_string(d)));
        for (int f = 0; f < 20; ++f)
            write_file(at("tree/d" + std::to_string(d) + "/f" + std::to_string(f)),
                       text((100u << 10) + static_cast<std::size_t>(f), d * 20 + f));
    }
    const RunResult full = run_with_threads("1", {"-c", "-0", "tree", "full.ulvr"}, dir_.path());
    ASSERT_EQ(full.status, 0) << full.err;
    const std::string listing = full.out.substr(0, full.out.find("ulvar: wrote"));
    for (const std::string threads : {"1", "3", ""}) {
        SCOPED_TRACE("threads " + threads);
        write_file(at("t.ulvr"), "previous archive");
        if (threads.empty())
            unsetenv("ULVAR_THREADS");
        else
            setenv("ULVAR_THREADS", threads.c_str(), 1);
        const RunResult cut = run_ulvar_with_file_limit({"-c", "-0", "-y", "tree", "t.ulvr"}, 6u << 20, dir_.path());
        unsetenv("ULVAR_THREADS");
        EXPECT_EQ(cut.status, 2);
        EXPECT_EQ(cut.err, "ulvar: cannot write t.ulvr: File too large\n");
        EXPECT_EQ(listing.compare(0, cut.out.size(), cut.out), 0) << cut.out.substr(0, 500);
        EXPECT_LT(cut.out.size(), listing.size());
        EXPECT_EQ(read_file(at("t.ulvr")), "previous archive");
        EXPECT_EQ(temp_files_in(dir_.path()), Strings{});
    }
}

// Large entries are decoded as soon as they are read, the longest first,
// ahead of the small entries before them: among hundreds of small files,
// large ones that decode, one that cannot be written (its parent is a
// file), one stored twice, one damaged beyond repair with files below its
// path (not written ahead: their directory stands where the damaged file
// would have been, and is made at their turn) and one that is large only
// once restored. What every thread count prints and leaves is what
// one entry after another gives.
TEST_F(ParallelRuns, LargeEntriesDecodedFirstEndAsInArchiveOrder)
{
    std::vector<RawEntry> entries;
    auto fillers = [&entries](const std::string& dir, int count) {
        for (int i = 0; i < count; ++i)
            entries.push_back(raw_file_entry(dir + "/f" + std::to_string(i), bytes_of(text(300 + i * 53, i))));
    };
    fillers("fill", 200);
    entries.push_back(raw_file_entry("big1", random_bytes(400000, 11)));
    fillers("mid", 100);
    entries.push_back(raw_file_entry("x", bytes_of("a file")));
    entries.push_back(raw_file_entry("x/big", random_bytes(300000, 12)));
    entries.push_back(raw_file_entry("dup", random_bytes(300000, 13)));
    fillers("more", 100);
    entries.push_back(raw_file_entry("dup", random_bytes(310000, 14)));
    RawEntry wrecked = raw_file_entry("wrecked", random_bytes(500000, 15));
    for (std::size_t i = 0; i < wrecked.data.size(); i += 7)
        wrecked.data[i] ^= 0xA5;
    entries.push_back(wrecked);
    entries.push_back(raw_file_entry("wrecked/big", random_bytes(350000, 18)));
    entries.push_back(raw_file_entry("wrecked/small", bytes_of("below a damaged file")));
    entries.push_back(raw_file_entry("words", bytes_of(text(3u << 20, 16))));
    fillers("tail", 200);
    entries.push_back(raw_file_entry("last", random_bytes(1500000, 17)));
    write_file(at("arc.ulvr"), raw_archive_bytes(entries));

    RunResult tested_one;
    for (const std::string threads : {"1", "3", ""}) {
        RunResult tested = run_with_threads(threads, {"-t", "arc.ulvr"}, dir_.path());
        if (threads == "1") {
            tested_one = tested;
            EXPECT_EQ(tested.status, 3);
            EXPECT_EQ(tested.err, "ulvar: wrecked: corrupt or unrecoverable data\n");
            EXPECT_LT(tested.out.find("  big1 OK\n"), tested.out.find("  mid/f0 OK\n"));
            EXPECT_LT(tested.out.find("  words OK\n"), tested.out.find("  tail/f0 OK\n"));
            EXPECT_NE(tested.out.find("  tail/f199 OK\n  last OK\n"), std::string::npos) << tested.out;
            continue;
        }
        EXPECT_EQ(tested.status, tested_one.status) << threads;
        EXPECT_EQ(tested.out, tested_one.out) << threads;
        EXPECT_EQ(tested.err, tested_one.err) << threads;
    }
    for (const char* policy : {"-y", "-n"}) {
        RunResult one;
        std::string one_tree;
        for (const std::string threads : {"1", "3", ""}) {
            const std::string into = std::string("out") + policy + threads;
            const RunResult run = extract_masked(threads, policy, "arc.ulvr", into, dir_.path());
            const std::string tree = snapshot(at(into));
            if (threads == "1") {
                one = run;
                one_tree = tree;
                EXPECT_EQ(run.status, 3) << run.err;
                EXPECT_NE(run.err.find("cannot write OUT/x/big"), std::string::npos) << run.err;
                EXPECT_NE(run.err.find("ulvar: wrecked: corrupt or unrecoverable data\n"), std::string::npos);
                EXPECT_TRUE(read_bytes(at(into + "/dup")) == random_bytes(std::string(policy) == "-y" ? 310000 : 300000,
                                                                          std::string(policy) == "-y" ? 14 : 13))
                    << policy;
                EXPECT_TRUE(read_bytes(at(into + "/last")) == random_bytes(1500000, 17));
                EXPECT_EQ(read_file(at(into + "/words")), text(3u << 20, 16));
                EXPECT_TRUE(read_bytes(at(into + "/wrecked/big")) == random_bytes(350000, 18));
                EXPECT_EQ(read_file(at(into + "/wrecked/small")), "below a damaged file");
                continue;
            }
            EXPECT_EQ(run.status, one.status) << policy << " threads " << threads;
            EXPECT_EQ(run.out, one.out) << policy << " threads " << threads;
            EXPECT_EQ(run.err, one.err) << policy << " threads " << threads;
            EXPECT_EQ(tree, one_tree) << policy << " threads " << threads;
        }
    }
}

}  // namespace
