// ulvar-rescue salvage end to end, beyond the damage table: the command
// line, inputs and outputs it refuses, the output file's life (replaced
// whole, kept on failure, no temporaries left), entries kept out or flagged
// for their paths and headers, and an archive stored inside an entry.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive_walk.h"
#include "extract_fixture.h"
#include "rescue_support.h"
#include "test_support.h"

namespace {

std::string usage_text()
{
    return run_rescue({"-h"}).out;
}

std::vector<std::string> leftovers(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name[0] == '.' && name != "." && name != "..")
            names.push_back(name);
    }
    if (d != nullptr)
        closedir(d);
    return names;
}

class SalvageCliTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return dir_ / name; }

    // A small sound archive, written at name.
    Bytes make_archive(const std::string& name, std::size_t size = 3000)
    {
        Bytes bytes = raw_archive_bytes({raw_dir_entry("d/"), raw_file_entry("d/a", random_bytes(size, 1)),
                                         raw_file_entry("d/b", bytes_of("bee"))});
        write_file(at(name), bytes);
        return bytes;
    }

    void expect_no_leftovers() { EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{}); }

    TempDir dir_;
};

TEST_F(SalvageCliTest, UsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"salvage"}, "ulvar-rescue: salvage: expects DAMAGED and OUTPUT\n"},
        {{"salvage", "a.ulvr"}, "ulvar-rescue: salvage: expects DAMAGED and OUTPUT\n"},
        {{"salvage", "a", "b", "c"}, "ulvar-rescue: salvage: expects DAMAGED and OUTPUT\n"},
        {{"salvage", "-x", "a", "b"}, "ulvar-rescue: salvage: unknown option '-x'\n"},
        {{"salvage", "-R"}, "ulvar-rescue: salvage: option '-R' needs a RECORD\n"},
        {{"salvage", "a", "-R", "r", "b"}, "ulvar-rescue: salvage: expects DAMAGED and OUTPUT\n"},
    };
    const std::string usage = usage_text();
    ASSERT_NE(usage, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        RunResult r = run_rescue(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message + usage);
    }
}

TEST_F(SalvageCliTest, InputsThatAreNoRegularFileAreRefused)
{
    make_dir(at("dir"));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    struct Case {
        std::string input;
        std::string err;
    };
    const std::vector<Case> cases = {
        {at("missing"), "ulvar-rescue: cannot open " + at("missing") + ": No such file or directory\n"},
        {at("dir"), "ulvar-rescue: " + at("dir") + " is not a regular file\n"},
        {at("fifo"), "ulvar-rescue: " + at("fifo") + " is not a regular file\n"},
        {"/dev/null", "ulvar-rescue: /dev/null is not a regular file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        RunResult r = run_rescue({"salvage", c.input, at("out.ulvr")});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(path_exists(at("out.ulvr")));
    }
    expect_no_leftovers();
}

TEST_F(SalvageCliTest, OutputsThatCannotBeReplacedAreRefused)
{
    const Bytes archive = make_archive("a.ulvr");
    make_dir(at("dir"));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(link(at("a.ulvr").c_str(), at("hard.ulvr").c_str()), 0);
    struct Case {
        std::string output;
        int status;
        std::string err;
    };
    const std::string itself = " is DAMAGED itself; salvage never writes over it\n";
    const std::vector<Case> cases = {
        {at("dir"), 2, "ulvar-rescue: " + at("dir") + " is not a regular file\n"},
        {at("fifo"), 2, "ulvar-rescue: " + at("fifo") + " is not a regular file\n"},
        {at("a.ulvr"), 1, "ulvar-rescue: OUTPUT " + at("a.ulvr") + itself},
        {dir_.path() + "/./a.ulvr", 1, "ulvar-rescue: OUTPUT " + dir_.path() + "/./a.ulvr" + itself},
        {at("hard.ulvr"), 1, "ulvar-rescue: OUTPUT " + at("hard.ulvr") + itself},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        RunResult r = run_rescue({"salvage", at("a.ulvr"), c.output});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_bytes(at("a.ulvr")), archive);
    }
    expect_no_leftovers();
}

TEST_F(SalvageCliTest, ExistingOutputIsReplacedWholeWithTheModeOfANewFile)
{
    const Bytes archive = make_archive("a.ulvr");
    write_file(at("out.ulvr"), bytes_of("old contents"));
    ASSERT_EQ(chmod(at("out.ulvr").c_str(), 0600), 0);
    const mode_t mask = umask(0);
    umask(mask);

    RunResult r = run_rescue({"salvage", at("a.ulvr"), at("out.ulvr")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "d/ recovered\nd/a recovered\nd/b recovered\nulvar-rescue: salvaged 3 of 3 entries into " +
                         at("out.ulvr") + " (0 lost, 0 unexplained bytes skipped)\n");
    EXPECT_EQ(read_bytes(at("out.ulvr")), archive);
    EXPECT_EQ(permission_bits(at("out.ulvr")), 0666 & ~mask);
    expect_no_leftovers();
}

TEST_F(SalvageCliTest, NothingRecoveredLeavesAnExistingOutputAsItWas)
{
    Bytes junk = random_bytes(5000, 8);
    write_file(at("junk"), junk);
    write_file(at("out.ulvr"), bytes_of("keep me"));
    RunResult r = run_rescue({"salvage", at("junk"), at("out.ulvr")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "ulvar-rescue: nothing recovered, " + at("out.ulvr") +
                         " not written (0 lost, 4984 unexplained bytes skipped, archive header damaged)\n");
    EXPECT_EQ(read_file(at("out.ulvr")), "keep me");
    expect_no_leftovers();
}

TEST_F(SalvageCliTest, EmptyArchiveSalvagesToAnEmptyArchive)
{
    write_file(at("empty.ulvr"), raw_archive_bytes({}));
    RunResult r = run_rescue({"salvage", at("empty.ulvr"), at("out.ulvr")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "ulvar-rescue: salvaged 0 of 0 entries into " + at("out.ulvr") +
                         " (0 lost, 0 unexplained bytes skipped)\n");
    EXPECT_EQ(read_bytes(at("out.ulvr")), raw_archive_bytes({}));
}

// A full disk, as a file-size limit: the write fails, OUTPUT stays as it was
// and the temporary goes.
TEST_F(SalvageCliTest, FailedWriteLeavesOutputAsItWas)
{
    make_archive("a.ulvr", 40000);
    write_file(at("out.ulvr"), bytes_of("keep me"));
    RunResult r = run_rescue_with_file_limit({"salvage", at("a.ulvr"), at("out.ulvr")}, 16384);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ulvar-rescue: cannot write " + at("out.ulvr") + ": File too large\n");
    EXPECT_EQ(r.out.find("salvaged"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(at("out.ulvr")), "keep me");
    expect_no_leftovers();
}

// Paths are covered by no checksum: refused ones are kept out, control bytes
// are kept and flagged; headers whose sizes lie lose their entry.
TEST_F(SalvageCliTest, EntriesKeptOutOrFlaggedForTheirPathsAndSizes)
{
    auto file = [](const std::string& path, const char* text) { return raw_file_entry(path, bytes_of(text)); };
    RawEntry size_lie = raw_file_entry("size.txt", bytes_of("stored as it is"), [] {
        EncodeSettings s;
        s.level = 0;
        return s;
    }());
    ++size_lie.orig_size;
    RawEntry short_lie = raw_file_entry("short.txt", bytes_of(std::string(3000, 'a')));
    ASSERT_NE(short_lie.level, 0);  // compressed: decompression stops at the size claimed
    --short_lie.orig_size;
    RawEntry coding_lie = file("coding.txt", "one byte too many");
    ++coding_lie.stored_size;
    coding_lie.data.push_back(0);
    const std::vector<RawEntry> entries = {
        file("ok.txt", "fine"),
        file("../evil", "climbs out"),
        file("/abs", "absolute"),
        file(std::string("x\0y", 3), "zero byte"),
        file("a\x01" "b", "control"),
        raw_dir_entry("tab\tdir/"),
        size_lie,
        short_lie,
        coding_lie,
        file("last.txt", "the end"),
    };
    write_file(at("a.ulvr"), raw_archive_bytes(entries));

    RunResult r = run_rescue({"salvage", at("a.ulvr"), at("out.ulvr")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "ok.txt recovered\n"
                     "../evil lost: unsafe path\n"
                     "/abs lost: unsafe path\n"
                     "x\\000y lost: unsafe path; path holds control bytes\n"
                     "a\\001b recovered; path holds control bytes\n"
                     "tab\\011dir/ recovered; path holds control bytes\n"
                     "size.txt lost: content size differs from its header\n"
                     "short.txt lost: content size differs from its header\n"
                     "coding.txt lost: header sizes do not match its coding\n"
                     "last.txt recovered\n"
                     "ulvar-rescue: salvaged 4 of 10 entries into " +
                         at("out.ulvr") + " (6 lost, 0 unexplained bytes skipped)\n");
    EXPECT_EQ(read_bytes(at("out.ulvr")), raw_archive_bytes({entries[0], entries[4], entries[5], entries[9]}));
    RunResult tested = run_ulvar({"-t", at("out.ulvr")});
    EXPECT_EQ(tested.status, 0) << tested.err;
}

// An entry is judged by its content after its stored bytes were rebuilt
// into the output: when it is found wanting there, and nothing follows it,
// none of those bytes stay behind in the output.
TEST_F(SalvageCliTest, LastEntryFoundWantingLeavesNothingInTheOutput)
{
    RawEntry size_lie = raw_file_entry("size.bin", random_bytes(70000, 4), [] {
        EncodeSettings s;
        s.level = 0;
        return s;
    }());
    ++size_lie.orig_size;
    const std::vector<RawEntry> entries = {raw_file_entry("ok.txt", bytes_of("fine")), size_lie};
    write_file(at("a.ulvr"), raw_archive_bytes(entries));

    RunResult r = run_rescue({"salvage", at("a.ulvr"), at("out.ulvr")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "ok.txt recovered\n"
                     "size.bin lost: content size differs from its header\n"
                     "ulvar-rescue: salvaged 1 of 2 entries into " +
                         at("out.ulvr") + " (1 lost, 0 unexplained bytes skipped)\n");
    EXPECT_EQ(read_bytes(at("out.ulvr")), raw_archive_bytes({entries[0]}));
}

// A corrected header whose stored content needs the candidate search: the
// plain route writes the content its wrong correction gives, the decode
// starts over, and so does the rebuilding of the stored bytes, which come
// out as the entry was written. ("abc" under BCH id 0002 is 61 62 63 5f 24;
// with bits 0, 10 and 21 flipped the plain decoder corrects to another
// codeword, the CRC-16 refuses it and the search finds "abc".)
TEST_F(SalvageCliTest, ContentFoundBySearchIsRebuiltFromTheStart)
{
    EncodeSettings settings;
    settings.level = 0;
    settings.rs_level = 0;
    settings.pinned_poly = bch_poly_by_id(0x02);
    const std::vector<RawEntry> entries = {raw_file_entry("abc", bytes_of("abc"), settings),
                                           raw_file_entry("z", bytes_of("zz"))};
    ASSERT_EQ(entries[0].data, (Bytes{0x61, 0x62, 0x63, 0x5f, 0x24}));
    const Bytes intact = raw_archive_bytes(entries);
    Bytes damaged = intact;
    const uint64_t header = ARCHIVE_HEADER_SIZE, data = header + ENTRY_HEADER_SIZE + 3;
    damaged[header + 40] ^= 0x10;
    damaged[data] ^= 0x80;
    damaged[data + 1] ^= 0x20;
    damaged[data + 2] ^= 0x04;
    write_file(at("a.ulvr"), damaged);

    RunResult r = run_rescue({"salvage", at("a.ulvr"), at("out.ulvr")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "abc recovered (4 bytes corrected)\nz recovered\n"
                     "ulvar-rescue: salvaged 2 of 2 entries into " +
                         at("out.ulvr") + " (0 lost, 0 unexplained bytes skipped)\n");
    EXPECT_EQ(read_bytes(at("out.ulvr")), intact);
}

// An archive stored byte for byte inside an entry (no compression, no BCH,
// no Reed-Solomon): when that entry's header is lost, the entries of the
// inner archive are not taken for entries of the outer one.
TEST_F(SalvageCliTest, ArchiveInsideALostEntryIsNotTakenForEntries)
{
    make_dir(at("in"));
    write_file(at("in/x.txt"), bytes_of("inner file x"));
    write_file(at("in/y.txt"), bytes_of("inner file y"));
    ASSERT_EQ(run_ulvar({"-c", "-0", "-e", "0", "-r", "0", "in"}, dir_.path()).status, 0);
    make_dir(at("out"));
    write_file(at("out/a.txt"), bytes_of("outer a"));
    ASSERT_EQ(rename(at("in.ulvr").c_str(), at("out/m.ulvr").c_str()), 0);
    write_file(at("out/z.txt"), bytes_of("outer z"));
    ASSERT_EQ(run_ulvar({"-c", "-0", "-e", "0", "-r", "0", "out"}, dir_.path()).status, 0);

    WalkedArchive outer = walk_intact_archive(at("out.ulvr"));
    ASSERT_EQ(stored_paths(outer), (std::vector<std::string>{"out/", "out/a.txt", "out/m.ulvr", "out/z.txt"}));
    Bytes damaged = read_bytes(at("out.ulvr"));
    std::fill_n(damaged.begin() + static_cast<long>(outer.entries[2].offset), ENTRY_HEADER_SIZE, 0);
    write_file(at("damaged.ulvr"), damaged);

    RunResult r = run_rescue({"salvage", at("damaged.ulvr"), at("salvaged.ulvr")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "out/ recovered\nout/a.txt recovered\nout/z.txt recovered\n"
                     "ulvar-rescue: salvaged 3 of 4 entries into " +
                         at("salvaged.ulvr") + " (0 lost, 1 not found, " + std::to_string(outer.entries[2].length) +
                         " unexplained bytes skipped)\n");
    EXPECT_EQ(stored_paths(walk_intact_archive(at("salvaged.ulvr"))),
              (std::vector<std::string>{"out/", "out/a.txt", "out/z.txt"}));
}

}  // namespace

namespace {

// Interrupted while it writes, salvage leaves neither OUTPUT nor its
// temporary behind, and ends by the signal.
TEST_F(SalvageCliTest, InterruptedRunLeavesNothingBehind)
{
    make_dir(at("t"));
    for (int i = 0; i < 4; ++i)
        write_file(at("t/f" + std::to_string(i)), random_bytes(uint64_t{8} << 20, 30 + i));
    ASSERT_EQ(run_ulvar({"-c", "-0", "t"}, dir_.path()).status, 0);

    const std::string binary = ULVAR_RESCUE_BINARY, in = at("t.ulvr"), out = at("out.ulvr");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        setenv("ULVAR_THREADS", "1", 1);
        execl(binary.c_str(), binary.c_str(), "salvage", in.c_str(), out.c_str(), nullptr);
        _exit(127);
    }
    // Wait for the temporary to appear, then interrupt.
    bool seen = false;
    for (int i = 0; i < 5000 && !seen; ++i) {
        seen = !leftovers(dir_.path()).empty();
        if (!seen)
            usleep(1000);
    }
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(seen);
    if (WIFEXITED(status))
        GTEST_SKIP() << "salvage finished before the signal came";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_FALSE(path_exists(out));
    expect_no_leftovers();
}

// The output is the same for every thread count (large entries are encoded
// again in stretches on the worker threads).
TEST_F(SalvageCliTest, OutputIsTheSameForEveryThreadCount)
{
    make_dir(at("t"));
    write_file(at("t/big.bin"), random_bytes((uint64_t{10} << 20) + 777, 21));
    write_file(at("t/small.txt"), bytes_of("small"));
    ASSERT_EQ(run_ulvar({"-c", "-0", "t"}, dir_.path()).status, 0);
    const Bytes archive = read_bytes(at("t.ulvr"));
    Bytes damaged = archive;
    damaged[5000] ^= 0xFF;  // a byte for Reed-Solomon in the big entry
    write_file(at("damaged.ulvr"), damaged);
    for (const char* threads : {"ULVAR_THREADS=1", "ULVAR_THREADS=3", "ULVAR_THREADS=16"}) {
        SCOPED_TRACE(threads);
        RunResult r;
        environment_run(threads, {"salvage", at("damaged.ulvr"), at("out.ulvr")}, &r);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "t/ recovered\nt/big.bin recovered (1 bytes corrected)\nt/small.txt recovered\n"
                         "ulvar-rescue: salvaged 3 of 3 entries into " +
                             at("out.ulvr") + " (0 lost, 0 unexplained bytes skipped)\n");
        EXPECT_TRUE(read_bytes(at("out.ulvr")) == archive);
    }
}

// Entries too large to be held whole are decoded, and their stored bytes
// rebuilt, window by window, with the blob spooled to TMPDIR between the two
// (past its bound in memory): the rebuilt bytes are still exactly those of
// the intact archive, for every thread count, and the spool leaves nothing.
TEST_F(SalvageCliTest, LargeEntriesAreRebuiltExactly)
{
    make_dir(at("big"));
    make_dir(at("spool"));
    write_file(at("big/r.bin"), random_bytes((uint64_t{40} << 20) + 17, 31));
    ASSERT_EQ(run_ulvar({"-c", "-0", "big"}, dir_.path()).status, 0);
    Bytes text;
    for (uint64_t i = 0; text.size() < (uint64_t{20} << 20); ++i) {
        const std::string line = "line " + std::to_string(i * 7919 % 100003) + " of the log\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    write_file(at("t.txt"), text);
    ASSERT_EQ(run_ulvar({"-a", "-1", "big.ulvr", "t.txt"}, dir_.path()).status, 0);
    const Bytes archive = read_bytes(at("big.ulvr"));
    const WalkedArchive walked = walk_archive(at("big.ulvr"));
    ASSERT_EQ(walked.entries.size(), 3u);
    const WalkedEntry& big = walked.entries[1];
    const WalkedEntry& log = walked.entries[2];
    ASSERT_EQ(big.record.path, "big/r.bin");
    ASSERT_GT(log.record.level, 0);

    // Reed-Solomon bytes in three windows of the big entry, and a header bit.
    Bytes damaged = archive;
    for (uint64_t at_byte : {uint64_t{1000}, uint64_t{9} << 20, uint64_t{30} << 20})
        damaged[big.data_offset + at_byte] ^= 0xA5;
    damaged[log.offset + 30] ^= 0x02;
    write_file(at("damaged.ulvr"), damaged);
    const std::string want = "big/ recovered\nbig/r.bin recovered (3 bytes corrected)\n"
                             "t.txt recovered (1 bytes corrected)\n"
                             "ulvar-rescue: salvaged 3 of 3 entries into " +
                             at("out.ulvr") + " (0 lost, 0 unexplained bytes skipped)\n";
    for (const std::string& env : {std::string("ULVAR_THREADS=1"), "TMPDIR=" + at("spool")}) {
        SCOPED_TRACE(env);
        RunResult r;
        environment_run(env, {"salvage", at("damaged.ulvr"), at("out.ulvr")}, &r);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, want);
        EXPECT_TRUE(read_bytes(at("out.ulvr")) == archive);
    }
    EXPECT_EQ(entries_of(at("spool")), std::vector<std::string>{});

    // A zeroed stretch beyond the codes: that entry alone is lost, and
    // nothing of it reaches the output.
    damaged = archive;
    std::fill_n(damaged.begin() + static_cast<long>(big.data_offset + (uint64_t{20} << 20)), 4096, 0);
    write_file(at("damaged.ulvr"), damaged);
    RunResult r = run_rescue({"salvage", at("damaged.ulvr"), at("out.ulvr")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "big/ recovered\nbig/r.bin lost: data beyond repair\nt.txt recovered\n"
                     "ulvar-rescue: salvaged 2 of 3 entries into " +
                         at("out.ulvr") + " (1 lost, 0 unexplained bytes skipped)\n");
    EXPECT_EQ(read_bytes(at("out.ulvr")).size(), archive.size() - big.length);
    RunResult tested = run_ulvar({"-t", at("out.ulvr")});
    EXPECT_EQ(tested.status, 0) << tested.err;
}

// A record that no longer fits the archive (it grew by an append since) is
// set aside with a message, and the archive is salvaged as it is.
// After an append, a record that keeps the archive's structure repairs the
// part it covers and the new entries are taken as they are, each said to be
// which; one of the old kind cannot tell the parts and is not used.
TEST_F(SalvageCliTest, StaleRecordIsUsedForThePartItCoversOrNotUsed)
{
    write_file(at("f"), bytes_of("first file"));
    write_file(at("g"), bytes_of("added later"));
    ASSERT_EQ(run_ulvar({"-c", "f"}, dir_.path()).status, 0);
    ASSERT_EQ(run_rescue({"protect", at("f.ulvr")}).status, 0);
    ASSERT_EQ(run_ulvar({"-a", "f.ulvr", "g"}, dir_.path()).status, 0);

    RunResult r = run_rescue({"salvage", at("f.ulvr"), at("out.ulvr")});
    EXPECT_EQ(r, (RunResult{0,
                            "f recovered\ng recovered; written since the record was made\nulvar-rescue: salvaged 2 "
                            "of 2 entries into " +
                                at("out.ulvr") + " (0 lost, 0 unexplained bytes skipped, changed since " +
                                at("f.ulvr.parity") +
                                " was made: 1 entries from the part it covers, repaired from it first, 1 written "
                                "since)\n",
                            ""}));
    EXPECT_EQ(read_bytes(at("out.ulvr")), read_bytes(at("f.ulvr")));
    expect_no_leftovers();

    const std::string fixtures = std::string(ULVAR_SOURCE_DIR) + "/tests/fixtures/";
    write_file(at("old.ulvr"), read_bytes(fixtures + "record_v1.ulvr"));
    write_file(at("old.ulvr.parity"), read_bytes(fixtures + "record_v1.ulvr.parity"));
    ASSERT_EQ(run_ulvar({"-a", "old.ulvr", "g"}, dir_.path()).status, 0);
    r = run_rescue({"salvage", at("old.ulvr"), at("out.ulvr")});
    EXPECT_EQ(r.status, 0);
    const std::string prefix = "ulvar-rescue: record " + at("old.ulvr.parity") + " not used: ";
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "d/ recovered\nd/a.txt recovered\nd/b.bin recovered\nd/notes.txt recovered\ng recovered\n"
                     "ulvar-rescue: salvaged 5 of 5 entries into " +
                         at("out.ulvr") + " (0 lost, 0 unexplained bytes skipped)\n");
    EXPECT_EQ(read_bytes(at("out.ulvr")), read_bytes(at("old.ulvr")));
}

// A record named with -R that cannot be read stops the run: the user asked
// for it.
TEST_F(SalvageCliTest, MissingNamedRecordIsAnError)
{
    make_archive("a.ulvr");
    RunResult r = run_rescue({"salvage", "-R", at("none.parity"), at("a.ulvr"), at("out.ulvr")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ulvar-rescue: cannot open " + at("none.parity") + ": No such file or directory\n");
    EXPECT_FALSE(path_exists(at("out.ulvr")));
    expect_no_leftovers();
}

}  // namespace
