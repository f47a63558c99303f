// "-" as the archive: -c writes it to standard output, and -t, -l, -i, -tr
// and -d read it from standard input, through real pipes. The archive in a
// pipe is byte for byte the archive in a file (entries too large to encode
// in memory included), and an archive read from a pipe, intact or damaged,
// gets exactly the lines and statuses it gets from a file. A terminal is
// never written an archive; -a and the rescue program need files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "progress_transcript.h"
#include "test_support.h"

namespace {

using Args = std::vector<std::string>;

// Every occurrence of `from` in text replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class PipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dir(dir_ / "d/sub");
        write_file(dir_ / "d/a.txt", std::string("alpha\n"));
        write_file(dir_ / "d/sub/b.bin", random_bytes(300000, 5));
        std::string text;
        for (int i = 0; text.size() < 200000; ++i)
            text += "line " + std::to_string(i) + "\n";
        write_file(dir_ / "d/sub/c.txt", text);
    }

    // The archive as the named file, and the lines -c printed for it.
    RunResult create_file(const Args& options, const std::string& name)
    {
        Args args{"-c", "-y"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"d", name});
        return run_ulvar(args, dir_.path());
    }

    TempDir dir_;
};

TEST_F(PipeTest, CreateToStandardOutputWritesTheSameArchive)
{
    RunResult to_file = create_file({}, "file.ulvr");
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    const std::string archive = read_file(dir_ / "file.ulvr");

    RunResult piped = run_ulvar({"-c", "d", "-"}, dir_.path());
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.out == archive) << "archive through the pipe differs";
    // The report goes to standard error, line for line the file's report.
    EXPECT_EQ(piped.err, replaced(to_file.out, "wrote file.ulvr", "wrote -"));
    EXPECT_FALSE(path_exists(dir_ / "-"));

    // Into a file opened for appending, behind bytes already there.
    write_file(dir_ / "appended", std::string("head"));
    RunResult appended = run_program_capture({"/bin/sh", "-c", "\"$0\" -c d - >> appended", ulvar_binary()},
                                             dir_.path());
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_TRUE(read_file(dir_ / "appended") == "head" + archive);
}

TEST_F(PipeTest, EntryTooLargeForMemoryWaitsInTheSpoolAndEveryThreadCountAgrees)
{
    // Larger than an entry encoded whole: its header is known only after its
    // stored bytes, which a pipe cannot take back.
    // Stored (-0), so that the run spends its time on the codes, not lzip.
    write_file(dir_ / "d/big", random_bytes(33 << 20, 11));
    ASSERT_EQ(create_file({"-0"}, "file.ulvr").status, 0);
    const std::string archive = read_file(dir_ / "file.ulvr");
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        RunResult piped = run_program_capture(
            {"/usr/bin/env", std::string("ULVAR_THREADS=") + threads, ulvar_binary(), "-c", "-0", "d", "-"},
            dir_.path());
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_TRUE(piped.out == archive) << "archive through the pipe differs";
    }
    // A spool that cannot go to TMPDIR fails the run.
    RunResult no_tmp = run_program_capture(
        {"/usr/bin/env", "TMPDIR=" + (dir_ / "missing"), ulvar_binary(), "-c", "-0", "d", "-"}, dir_.path());
    EXPECT_EQ(no_tmp.status, 2);
    EXPECT_NE(no_tmp.err.find("ulvar: cannot write -: No such file or directory\n"), std::string::npos)
        << no_tmp.err;
}

TEST_F(PipeTest, ReadingModesReadStandardInputAsTheyReadAFile)
{
    ASSERT_EQ(create_file({}, "arc.ulvr").status, 0);
    const std::string archive = read_file(dir_ / "arc.ulvr");
    const std::vector<Args> runs = {
        {"-t"}, {"-l"}, {"-i"}, {"-tr"}, {"-t", "@", "d/sub"}, {"-l", "@", "nothing"}, {"-i", "-year", "1999", "@"},
    };
    for (const Args& run : runs) {
        Args from_file, from_pipe;
        for (const std::string& arg : run) {
            from_file.push_back(arg == "@" ? "arc.ulvr" : arg);
            from_pipe.push_back(arg == "@" ? "-" : arg);
        }
        if (from_file.size() == 1) {
            from_file.push_back("arc.ulvr");
            from_pipe.push_back("-");
        }
        SCOPED_TRACE(testing::PrintToString(from_pipe));
        RunResult file = run_ulvar(from_file, dir_.path());
        EXPECT_EQ(file.status, 0);
        RunResult piped = run_ulvar(from_pipe, dir_.path(), archive);
        // The tree's root line is the archive's name, as typed.
        EXPECT_EQ(piped, (RunResult{file.status, replaced(file.out, "arc.ulvr\n", "-\n"), file.err}));
    }

    RunResult extracted = run_ulvar({"-d", "-", "out"}, dir_.path(), archive);
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(extracted.out, run_ulvar({"-t", "arc.ulvr"}, dir_.path()).out);
    for (const char* name : {"d/a.txt", "d/sub/b.bin", "d/sub/c.txt"})
        EXPECT_TRUE(read_bytes(dir_ / (std::string("out/") + name)) == read_bytes(dir_ / name)) << name;

    // Existing files: standard input held the archive, so no answer can come.
    RunResult asked = run_ulvar({"-d", "-", "out", "d/a.txt"}, dir_.path(), archive);
    EXPECT_EQ(asked, (RunResult{2, "  d/a.txt skipped\n",
                                "ulvar: out/d/a.txt exists. Overwrite? [y/N] \n"
                                "ulvar: no answer, out/d/a.txt kept (use -y to overwrite)\n"}));

    // A redirected file is read in place; an empty input is no archive.
    RunResult redirected = run_program_capture({"/bin/sh", "-c", "\"$0\" -t - < arc.ulvr", ulvar_binary()},
                                               dir_.path());
    EXPECT_EQ(redirected, run_ulvar({"-t", "arc.ulvr"}, dir_.path()));
    EXPECT_EQ(run_ulvar({"-l", "-"}, dir_.path(), ""),
              (RunResult{3, "", "ulvar: - is not an ulvar archive (bad magic/version)\n"}));
}

// Damage read from a pipe gets the verdicts it gets from a file: every
// message, line and status the same, but for the archive's name.
TEST_F(PipeTest, DamagedArchiveFromAPipeGetsTheSameVerdicts)
{
    ASSERT_EQ(create_file({"-r", "1"}, "arc.ulvr").status, 0);
    const std::string archive = read_file(dir_ / "arc.ulvr");
    struct Damage {
        const char* name;
        std::string bytes;
        bool fails = true;
    } damages[] = {
        // Bytes of an entry's stored data overwritten beyond what its codes
        // correct, a few bytes the codes do correct, a cut-off end, a
        // zeroed stretch over headers, and junk after the end marker.
        {"corrupt entry", archive.substr(0, archive.size() / 2) + std::string(4000, '\x5a') +
                              archive.substr(archive.size() / 2 + 4000)},
        {"repairable", [&] {
             std::string bytes = archive;
             for (std::size_t i = 0; i < 3; ++i)
                 bytes[archive.size() / 3 + i * 512] ^= 0x41;
             return bytes;
         }(), false},
        {"cut short", archive.substr(0, archive.size() - 5000)},
        {"zeroed headers", archive.substr(0, 16) + std::string(200, '\0') + archive.substr(216)},
        {"trailing junk", archive + "junk"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        write_file(dir_ / "bad.ulvr", damage.bytes);
        for (const Args& mode : {Args{"-t"}, Args{"-l"}, Args{"-i"}, Args{"-tr"}}) {
            SCOPED_TRACE(mode[0]);
            RunResult file = run_ulvar({mode[0], "bad.ulvr"}, dir_.path());
            RunResult piped = run_ulvar({mode[0], "-"}, dir_.path(), damage.bytes);
            EXPECT_EQ(piped, (RunResult{file.status, replaced(file.out, "bad.ulvr\n", "-\n"),
                                        replaced(file.err, "bad.ulvr", "-")}));
        }
        RunResult file = run_ulvar({"-d", "-y", "bad.ulvr", "from-file"}, dir_.path());
        RunResult piped = run_ulvar({"-d", "-y", "-", "from-pipe"}, dir_.path(), damage.bytes);
        EXPECT_EQ(piped, (RunResult{file.status, file.out,
                                    replaced(replaced(file.err, "bad.ulvr", "-"), "from-file", "from-pipe")}));
        EXPECT_EQ(file.status != 0, damage.fails) << file.err;
        if (!damage.fails) {
            EXPECT_NE(file.out.find("corrected"), std::string::npos) << file.out;
        }
        remove_tree(dir_ / "from-file");
        remove_tree(dir_ / "from-pipe");
    }
}

TEST_F(PipeTest, TerminalIsNeverWrittenAnArchive)
{
    PtyChild child = run_program_on_pty({ulvar_binary(), "-c", "d", "-"}, dir_.path());
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.raw,
              "ulvar: refusing to write an archive to a terminal (redirect standard output, or name an "
              "archive file)\n");
    EXPECT_FALSE(path_exists(dir_ / "-"));
    // With standard output a pipe, the same terminal only shows the report.
    PtyChild piped = run_program_on_pty({ulvar_binary(), "-c", "d", "-"}, dir_.path(), nullptr, true);
    EXPECT_EQ(piped.status, 0);
    ASSERT_EQ(create_file({}, "file.ulvr").status, 0);
    EXPECT_TRUE(piped.piped == read_file(dir_ / "file.ulvr"));
    EXPECT_NE(piped.raw.find("ulvar: wrote - (5 entries, "), std::string::npos) << piped.raw;
}

TEST_F(PipeTest, AppendNeedsAFile)
{
    ASSERT_EQ(create_file({}, "arc.ulvr").status, 0);
    const std::string usage = run_ulvar({"-h"}).out;
    for (const Args& args : {Args{"-a", "-", "d"}, Args{"-a", "--", "-", "d/a.txt"}, Args{"-a", "-"}}) {
        RunResult result = run_ulvar(args, dir_.path(), read_file(dir_ / "arc.ulvr"));
        EXPECT_EQ(result, (RunResult{1, "",
                                     "ulvar: -a needs an archive file; standard input or output (-) cannot be "
                                     "appended to\n" + usage}));
    }
    EXPECT_FALSE(path_exists(dir_ / "-"));
}

}  // namespace
