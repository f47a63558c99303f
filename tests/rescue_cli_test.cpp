// ulvar-rescue's command line end to end: help, usage errors, files it must
// refuse, protect and verify of an intact archive, the record's independence
// from the thread count, a full disk, and a record made stale by an append.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rescue_support.h"

namespace {

const std::string USAGE =
    "Usage: ulvar-rescue protect [-p PERCENT] [-s SECTOR] [-o RECORD] ARCHIVE\n"
    "       ulvar-rescue verify  [-R RECORD] ARCHIVE\n"
    "       ulvar-rescue repair  [-R RECORD] [-o OUTPUT] ARCHIVE\n"
    "       ulvar-rescue salvage [-R RECORD] [--partial DIR] DAMAGED OUTPUT\n"
    "       ulvar-rescue -h | --help | --version\n";

// The geometry a record states in its first header copy (payload of slot 0,
// after the 32-byte frame header).
struct Layout {
    uint64_t sector, length, k, c, m, rows;
};

Layout layout_of(const Bytes& record)
{
    return {le_field(record, 32 + 12, 4), le_field(record, 32 + 16, 8), le_field(record, 32 + 24, 2),
            le_field(record, 32 + 26, 2), le_field(record, 32 + 28, 2), le_field(record, 32 + 32, 8)};
}

class RescueCli : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        archive_bytes_ = new Bytes(read_bytes(make_archive(*dir_, "base", 12, 600000, 5)));
    }
    static void TearDownTestSuite()
    {
        delete archive_bytes_;
        delete dir_;
    }
    // A fresh copy of the archive in this test's directory.
    std::string archive(const std::string& name = "a.ulvr")
    {
        write_file(tmp_ / name, *archive_bytes_);
        return tmp_ / name;
    }

    static TempDir* dir_;
    static Bytes* archive_bytes_;
    TempDir tmp_;
};

TempDir* RescueCli::dir_ = nullptr;
Bytes* RescueCli::archive_bytes_ = nullptr;

// The two matchers the checks below rely on take what they should and
// nothing near it.
TEST(RescueMatchers, TakeTheirPatternAndRefuseNearMisses)
{
    EXPECT_TRUE(is_version_line("ulvar-rescue 1.10.0\n", "ulvar-rescue"));
    for (const char* bad : {"ulvar-rescue 1.1\n", "ulvar-rescue 1.1.0", "ulvar-rescue 1..0\n", "ulvar-rescue 1.1.0.\n",
                            "ulvar-rescue 1.1.0.2\n", "ulvar-rescue 1.a.0\n", "ulvar 1.1.0\n", "ulvar-rescue \n"})
        EXPECT_FALSE(is_version_line(bad, "ulvar-rescue")) << bad;
    EXPECT_TRUE(matches_temp_name("w .x.tmp-aZ09bY: full\n", "w .x.tmp-", ": full\n"));
    for (const char* bad : {"w .x.tmp-aZ09b: full\n", "w .x.tmp-aZ09bYc: full\n", "w .x.tmp-aZ-9bY: full\n",
                            "w .y.tmp-aZ09bY: full\n", "w .x.tmp-aZ09bY: ful\n"})
        EXPECT_FALSE(matches_temp_name(bad, "w .x.tmp-", ": full\n")) << bad;
}

TEST_F(RescueCli, HelpAndVersionGoToStandardOutput)
{
    for (const char* flag : {"-h", "--help"}) {
        RunResult r = run_rescue({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, USAGE);
        EXPECT_EQ(r.err, "");
    }
    RunResult v = run_rescue({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(is_version_line(v.out, "ulvar-rescue")) << v.out;
    EXPECT_EQ(v.err, "");
}

TEST_F(RescueCli, UsageErrorsExitOneWithTheUsage)
{
    const struct {
        std::vector<std::string> args;
        std::string message;  // empty: the usage alone
    } cases[] = {
        {{}, ""},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"protect"}, "protect: no archive given"},
        {{"protect", "-p", "0", "a"}, "protect: -p takes a whole number from 1 to 100"},
        {{"protect", "-p", "101", "a"}, "protect: -p takes a whole number from 1 to 100"},
        {{"protect", "-p7x", "a"}, "protect: -p takes a whole number from 1 to 100"},
        {{"protect", "-p", "", "a"}, "protect: -p takes a whole number from 1 to 100"},
        {{"protect", "-s", "1000", "a"}, "protect: -s takes a power of two from 512 to 65536"},
        {{"protect", "-s", "256", "a"}, "protect: -s takes a power of two from 512 to 65536"},
        {{"protect", "-s", "131072", "a"}, "protect: -s takes a power of two from 512 to 65536"},
        {{"protect", "-x", "a"}, "protect: unknown option '-x'"},
        {{"protect", "a", "b"}, "protect: one archive only ('b' is one too many)"},
        {{"protect", "-o", "", "a"}, "protect: -o needs a file name"},
        {{"verify", "-p", "7", "a"}, "verify: unknown option '-p'"},
        {{"verify", "-R"}, "verify: option '-R' needs a value"},
        {{"repair", "-o"}, "repair: option '-o' needs a value"},
        {{"repair", "-s", "512", "a"}, "repair: unknown option '-s'"},
        {{"repair"}, "repair: no archive given"},
        // Every verb works on files in place: a standard stream will not do.
        {{"protect", "-"}, "protect: '-' is not a file: the archive, the record and the output must be files"},
        {{"protect", "-o", "-", "a"}, "protect: '-' is not a file: the archive, the record and the output must be files"},
        {{"verify", "--", "-"}, "verify: '-' is not a file: the archive, the record and the output must be files"},
        {{"verify", "-R", "-", "a"}, "verify: '-' is not a file: the archive, the record and the output must be files"},
        {{"repair", "-o", "-", "a"}, "repair: '-' is not a file: the archive, the record and the output must be files"},
        {{"salvage", "-", "out.ulvr"}, "salvage: '-' is not a file: the archive, the record and the output must be files"},
        {{"salvage", "a", "-"}, "salvage: '-' is not a file: the archive, the record and the output must be files"},
        {{"salvage", "-R", "-", "a", "b"}, "salvage: '-' is not a file: the archive, the record and the output must be files"},
    };
    for (const auto& c : cases) {
        RunResult r = run_rescue(c.args, tmp_.path());
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, (c.message.empty() ? "" : "ulvar-rescue: " + c.message + "\n") + USAGE);
    }
    EXPECT_EQ(entries_of(tmp_.path()), std::vector<std::string>{}) << "a usage error writes nothing";
}

// Directories, FIFOs and devices are refused at once (a FIFO is never opened
// for a writer to appear), and missing files are I/O errors, for every verb
// and both files.
TEST_F(RescueCli, SpecialAndMissingFilesAreRefusedWithStatusTwo)
{
    const std::string good = archive();
    ASSERT_EQ(run_rescue({"protect", good}).status, 0);
    const std::string fifo = tmp_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = tmp_ / "dir";
    make_dir(dir);
    const std::string missing = tmp_ / "missing.ulvr";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"protect", fifo}, fifo + " is not a regular file"},
        {{"protect", dir}, dir + " is not a regular file"},
        {{"protect", "/dev/null"}, "/dev/null is not a regular file"},
        {{"protect", "-o", fifo, good}, fifo + " is not a regular file"},
        {{"protect", "-o", dir, good}, dir + " is not a regular file"},
        {{"protect", missing}, "cannot open " + missing + ": No such file or directory"},
        {{"verify", fifo}, fifo + " is not a regular file"},
        {{"verify", "-R", fifo, good}, fifo + " is not a regular file"},
        {{"verify", "-R", "/dev/zero", good}, "/dev/zero is not a regular file"},
        {{"verify", "-R", dir, good}, dir + " is not a regular file"},
        {{"verify", missing}, "cannot open " + missing + ": No such file or directory"},
        {{"verify", "-R", missing, good}, "cannot open " + missing + ": No such file or directory"},
        {{"repair", dir}, dir + " is not a regular file"},
        {{"repair", "-R", fifo, good}, fifo + " is not a regular file"},
        {{"repair", "-o", fifo, good}, fifo + " is not a regular file"},
        {{"repair", "-o", "/dev/null", good}, "/dev/null is not a regular file"},
        {{"repair", "-R", missing, good}, "cannot open " + missing + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        RunResult r = run_rescue(c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ulvar-rescue: " + c.err + "\n");
    }
    EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"a.ulvr", "a.ulvr.parity", "dir", "fifo"}));
}

TEST_F(RescueCli, ProtectThenVerifyAnIntactArchive)
{
    const std::string a = archive();
    RunResult p = run_rescue({"protect", "-p", "7", a});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "");
    const Bytes record = read_bytes(a + ".parity");
    const Layout l = layout_of(record);
    const uint64_t n = archive_bytes_->size();
    // The report states what the record holds, the layout is sound, and the
    // record keeps to its share of the archive.
    EXPECT_EQ(l.length, n);
    // A record of stripes over the long code.
    EXPECT_EQ(le_field(record, 32 + 8, 2), 3u);
    // About 600 KB at 7%: 4096-byte sectors would give 4 parity sectors
    // (a stretch of 12288 bytes), 512-byte sectors give 63 (31744 bytes).
    EXPECT_EQ(l.sector, 512u);
    EXPECT_EQ(l.c, (4 * l.k + l.sector - 1) / l.sector);
    // One stripe: its code of k + c data and m parity pieces fits the
    // 65536 elements of the long code.
    EXPECT_EQ(l.rows, 1u);
    EXPECT_EQ(l.k, (n + l.sector - 1) / l.sector);
    // The checksums' copy is kept only with at least 8 parity sectors for
    // each checksum sector.
    const uint64_t copies = l.m >= 8 * l.c ? 2 : 1;
    // Three header copies and two copies of the structure section (of 40
    // bytes and 12 for each of the archive's 13 entries: the directory and
    // its 12 files) as well as the frames.
    const uint64_t structure_slots = 2 * ((40 + 12 * 13 + l.sector - 1) / l.sector);
    EXPECT_EQ(le_field(record, 32 + 80, 8), 40u + 12 * 13);
    EXPECT_EQ(record.size(), ((copies * l.c + l.m) * l.rows + 3 + structure_slots) * (l.sector + 32));
    EXPECT_LE(record.size(), n * 7 / 100);
    char pct[16];
    std::snprintf(pct, sizeof pct, "%.1f%%", 100.0 * record.size() / n);
    EXPECT_EQ(p.out, a + ": record " + a + ".parity written: " + std::to_string(record.size()) + " bytes (" + pct +
                         " of " + std::to_string(n) + ")\n  " + std::to_string(l.rows) + " rows of " +
                         std::to_string(l.k) + " data, " + std::to_string(l.c) + " checksum and " +
                         std::to_string(l.m) + " parity sectors of 512 bytes; repairs up to " +
                         std::to_string((l.m * l.rows - 1) * l.sector) + " lost bytes in one stretch\n");

    RunResult v = run_rescue({"verify", a});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, a + ": intact (" + std::to_string(n) + " bytes)\n" + a + ".parity: intact\n");
    EXPECT_EQ(v.err, "");
    RunResult r = run_rescue({"repair", a});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, a + ": intact; nothing to repair\n");
    EXPECT_EQ(read_bytes(a), *archive_bytes_);
    EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"a.ulvr", "a.ulvr.parity"}));

    // Options after the archive, attached values, and -R / -o naming the record.
    RunResult other = run_rescue({"protect", a, "-s1024", "-p", "3", "-o", tmp_ / "other.rec"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(layout_of(read_bytes(tmp_ / "other.rec")).sector, 1024u);
    EXPECT_EQ(run_rescue({"verify", "-R", tmp_ / "other.rec", a}).status, 0);
    RunResult copy = run_rescue({"repair", "-R", tmp_ / "other.rec", "-o", tmp_ / "copy.ulvr", a});
    EXPECT_EQ(copy.status, 0);
    EXPECT_EQ(copy.out, a + ": intact; copied to " + tmp_ / "copy.ulvr" + "\n");
    EXPECT_EQ(read_bytes(tmp_ / "copy.ulvr"), *archive_bytes_);
}

TEST_F(RescueCli, RecordIsTheSameForEveryThreadCountAndSectorSize)
{
    const std::string a = archive();
    for (const char* sector : {"512", "4096", "65536"}) {
        Bytes first;
        for (const char* threads : {"1", "2", "7", "64"}) {
            RunResult r;
            environment_run(std::string("ULVAR_THREADS=") + threads,
                            {"protect", "-s", sector, "-o", tmp_ / "rec", a}, &r);
            ASSERT_EQ(r.status, 0) << r.err;
            const Bytes record = read_bytes(tmp_ / "rec");
            if (first.empty())
                first = record;
            EXPECT_EQ(record, first) << threads << " threads, sector " << sector;
        }
        // And the same record verifies on any thread count.
        RunResult v;
        environment_run("ULVAR_THREADS=3", {"verify", "-R", tmp_ / "rec", a}, &v);
        EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
}

TEST_F(RescueCli, ProtectRefusesDamagedOrForeignFilesAndWritesNothing)
{
    Bytes cut = *archive_bytes_;
    cut.resize(cut.size() - 100);
    write_file(tmp_ / "cut.ulvr", cut);
    write_file(tmp_ / "text.ulvr", std::string("not an archive at all\n"));
    Bytes junk = *archive_bytes_;
    junk.push_back(0);
    write_file(tmp_ / "junk.ulvr", junk);
    const struct {
        std::string name, why;
    } cases[] = {
        {"cut.ulvr", " is truncated or has a corrupt entry header"},
        {"text.ulvr", " is not an ulvar archive (bad magic/version)"},
        {"junk.ulvr", " has trailing bytes after the end marker"},
    };
    for (const auto& c : cases) {
        const std::string path = tmp_ / c.name;
        RunResult r = run_rescue({"protect", path});
        EXPECT_EQ(r.status, 3) << c.name;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ulvar-rescue: " + path + c.why + "\nulvar-rescue: no record written for " + path + "\n");
        EXPECT_FALSE(path_exists(path + ".parity"));
    }
    EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"cut.ulvr", "junk.ulvr", "text.ulvr"}));
}

TEST_F(RescueCli, ProtectReplacesARecordAndAFullDiskLeavesTheOldOne)
{
    const std::string a = archive();
    ASSERT_EQ(run_rescue({"protect", "-p", "20", a}).status, 0);
    const Bytes big = read_bytes(a + ".parity");
    ASSERT_EQ(run_rescue({"protect", "-p", "5", a}).status, 0);
    const Bytes small = read_bytes(a + ".parity");
    EXPECT_LT(small.size(), big.size()) << "replaced without asking";
    EXPECT_EQ(run_rescue({"verify", a}).status, 0);

    // A file-size limit below the record's size: the write fails, the old
    // record stays as it was, and no temporary file is left behind.
    RunResult r = run_rescue_with_file_limit({"protect", "-p", "20", a}, 64 * 1024);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(matches_temp_name(r.err, "ulvar-rescue: cannot write " + tmp_.path() + "/.a.ulvr.parity.tmp-",
                                  ": File too large\n"))
        << r.err;
    EXPECT_EQ(read_bytes(a + ".parity"), small);
    EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"a.ulvr", "a.ulvr.parity"}));
}

// After an append the archive is valid and longer: repairing it "back" would
// throw the new entries away, so verify and repair refuse and say what to do.
TEST_F(RescueCli, StaleRecordAfterAnAppendIsRefused)
{
    const std::string a = archive();
    ASSERT_EQ(run_rescue({"protect", a}).status, 0);
    write_file(tmp_ / "new.txt", std::string("appended later\n"));
    ASSERT_EQ(run_ulvar({"-a", a, tmp_ / "new.txt"}, tmp_.path()).status, 0);
    const Bytes appended = read_bytes(a);
    ASSERT_GT(appended.size(), archive_bytes_->size());
    // The new entry stands where the protected archive ended.
    const std::string message = "ulvar-rescue: " + a +
                                " has changed since it was protected (an entry header stands at offset " +
                                std::to_string(archive_bytes_->size() - 2) +
                                ", where the protected archive ended): run 'ulvar-rescue protect " + a + "' again\n";
    const std::string hint = "ulvar-rescue: nothing written; 'ulvar-rescue salvage " + a +
                             " OUTPUT' gives back every entry it can, repairing with the record the part it covers\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"verify", a}, {"repair", a}, {"repair", "-o", tmp_ / "out.ulvr", a}}) {
        RunResult r = run_rescue(args);
        EXPECT_EQ(r.status, 3) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message + (args[0] == "repair" ? hint : ""));
    }
    EXPECT_EQ(read_bytes(a), appended);
    EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"a.ulvr", "a.ulvr.parity", "new.txt"}));
    // Protecting again makes the record current.
    ASSERT_EQ(run_rescue({"protect", a}).status, 0);
    EXPECT_EQ(run_rescue({"verify", a}).status, 0);
}

}  // namespace

namespace {

// A name with control bytes is printed escaped, never raw.
TEST_F(RescueCli, ControlBytesInNamesArePrintedEscaped)
{
    const std::string a = archive("line\nbreak\033[2J.ulvr");
    const std::string shown = tmp_.path() + "/line\\012break\\033[2J.ulvr";
    RunResult p = run_rescue({"protect", a});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out.substr(0, shown.size() + 9), shown + ": record ") << p.out;
    EXPECT_EQ(p.out.find('\033'), std::string::npos);
    RunResult v = run_rescue({"verify", a});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, shown + ": intact (" + std::to_string(archive_bytes_->size()) + " bytes)\n" + shown +
                         ".parity: intact\n");
    RunResult missing = run_rescue({"verify", "-R", a + "\001", a});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "ulvar-rescue: cannot open " + shown + "\\001: No such file or directory\n");
}

}  // namespace
