// Writes that cannot destroy what was there, end to end: creation and the
// append rebuild replace the archive only when the new one is complete,
// extraction replaces files instead of writing through them, a file-size
// limit or a signal leaves no trace, and nothing but a regular file is
// taken as the archive. Real limits (RLIMIT_FSIZE with SIGXFSZ at its
// default), real signals and real special files throughout.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_walk.h"
#include "file_checks.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;

std::string error_text(int error)
{
    return std::strerror(error);
}

// The mode, then settings that make encoding cheap (no compression, no
// error correction) so that the program reaches its blocking point quickly
// in every build, then the rest.
Strings cheaply(const std::string& mode, const Strings& rest)
{
    Strings args{mode, "-0", "-e", "0", "-r", "0"};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

// A directory of many small files: enough progress lines to fill the
// background run's output pipe while the archive is being written.
void make_many_files(const std::string& dir, int count)
{
    make_dir(dir);
    for (int i = 0; i < count; ++i)
        write_file(dir + "/file-" + std::to_string(1000 + i), "content " + std::to_string(i));
}

void make_socket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

class SafeWrites : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::filesystem::canonical(temp_.path()).string();
    }
    std::string at(const std::string& name) const { return root_ + "/" + name; }
    RunResult run(const Strings& args, const std::string& stdin_text = "")
    {
        return run_ulvar(args, root_, stdin_text);
    }
    // Runs ulvar with args in the background until it is blocked with its
    // temporary output on disk, then sends the signal: the program must end
    // by it at once and take the temporary file with it.
    void interrupt_while_writing(const Strings& args, int signal_number)
    {
        BackgroundRun running(args, root_);
        ASSERT_TRUE(running.wait_until_blocked(20000));
        ASSERT_EQ(temp_files_in(root_).size(), 1u);
        ASSERT_EQ(kill(running.pid(), signal_number), 0);
        int status = 0;
        ASSERT_TRUE(running.wait_for_end(1000, &status)) << "still running a second later";
        EXPECT_EQ(status, 128 + signal_number);
        EXPECT_EQ(temp_files_in(root_), Strings{});
    }

    TempDir temp_;
    std::string root_;
};

// ---- creation ------------------------------------------------------------

TEST_F(SafeWrites, CreationThatCannotWriteKeepsThePreviousArchive)
{
    write_file(at("big"), random_bytes(200000, 3));
    write_file(at("out.ulvr"), "previous archive");
    ASSERT_EQ(chmod(at("out.ulvr").c_str(), 0604), 0);
    // The limit is crossed by the entry's stored data.
    RunResult r = run_ulvar_with_file_limit({"-c", "-y", "big", "out.ulvr"}, 50000, root_);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ulvar: cannot write out.ulvr: " + error_text(EFBIG) + "\n");
    EXPECT_EQ(read_file(at("out.ulvr")), "previous archive");
    EXPECT_EQ(permission_bits(at("out.ulvr")), 0604u);
    EXPECT_EQ(temp_files_in(root_), Strings{});
}

TEST_F(SafeWrites, NewArchiveHasTheNewFileModeAndALinkStaysALink)
{
    write_file(at("f"), "content");
    make_dir(at("store"));
    write_file(at("store/real.ulvr"), "previous archive");
    ASSERT_EQ(chmod(at("store/real.ulvr").c_str(), 0600), 0);
    ASSERT_EQ(symlink("store/real.ulvr", at("link.ulvr").c_str()), 0);
    mode_t old_mask = umask(027);
    RunResult r = run({"-c", "-y", "f", "link.ulvr"});
    RunResult fresh = run({"-c", "f", "fresh.ulvr"});
    umask(old_mask);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kind_of(at("link.ulvr")), static_cast<mode_t>(S_IFLNK));
    WalkedArchive archive = walk_archive(at("store/real.ulvr"));
    ASSERT_TRUE(archive.ok);
    EXPECT_EQ(stored_paths(archive), Strings{"f"});
    // Both get the mode a new file gets, whatever the old file had.
    EXPECT_EQ(permission_bits(at("store/real.ulvr")), 0640u);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(permission_bits(at("fresh.ulvr")), 0640u);
    EXPECT_EQ(temp_files_in(root_), Strings{});
    EXPECT_EQ(temp_files_in(at("store")), Strings{});
}

// The program is caught while the archive is half written (blocked on its
// progress output), then signalled: it ends by the signal at once, the
// temporary file is gone and the previous archive is as it was.
TEST_F(SafeWrites, InterruptedCreationLeavesNoTrace)
{
    make_many_files(at("d"), 400);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        write_file(at("out.ulvr"), "previous archive");
        ASSERT_NO_FATAL_FAILURE(
            interrupt_while_writing(cheaply("-c", {"-y", "d", "out.ulvr"}), signal_number));
        EXPECT_EQ(read_file(at("out.ulvr")), "previous archive");
    }
}

// A file collected as regular and replaced by a FIFO before it is read is
// refused without blocking: the run stops, and nothing is left. The file
// lies beyond the files read ahead of a blocked writer (4096).
TEST_F(SafeWrites, InputSwappedForAFifoAfterCollectionDoesNotBlock)
{
    make_many_files(at("d"), 6000);
    write_file(at("d/zzz"), "read last");
    BackgroundRun running(cheaply("-c", {"d", "out.ulvr"}), root_);
    ASSERT_TRUE(running.wait_until_blocked(20000));
    ASSERT_EQ(unlink(at("d/zzz").c_str()), 0);
    ASSERT_EQ(mkfifo(at("d/zzz").c_str(), 0644), 0);
    RunResult r = running.finish();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ulvar: cannot read " + at("d/zzz") + ", aborting\n");
    EXPECT_FALSE(path_exists(at("out.ulvr")));
    EXPECT_EQ(temp_files_in(root_), Strings{});
}

// ---- extraction -----------------------------------------------------------

class SafeExtraction : public SafeWrites {
protected:
    void SetUp() override
    {
        SafeWrites::SetUp();
        make_dir(at("t"));
        for (const char* name : {"a", "dev", "dir", "fifo", "link", "linked", "mode", "sock", "z"})
            write_file(at("t/") + name, std::string("new ") + name);
        ASSERT_EQ(chmod(at("t/mode").c_str(), 0644), 0);
        RunResult r = run({"-c", "t", "arc.ulvr"});
        ASSERT_EQ(r.status, 0) << r.err;
        make_dir(at("out/t"));
    }
};

TEST_F(SafeExtraction, FilesAreReplacedNeverWrittenThrough)
{
    // A hard link: the other name keeps the old content.
    write_file(at("elsewhere"), "old linked");
    ASSERT_EQ(link(at("elsewhere").c_str(), at("out/t/linked").c_str()), 0);
    // An owner-only file: the entry's bits replace its bits.
    write_file(at("out/t/mode"), "old mode");
    ASSERT_EQ(chmod(at("out/t/mode").c_str(), 0600), 0);
    // Anything that is not a regular file is refused and left as it is.
    bool have_device = mknod(at("out/t/dev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    make_dir(at("out/t/dir"));
    ASSERT_EQ(mkfifo(at("out/t/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("../../elsewhere", at("out/t/link").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(make_socket(at("out/t/sock")));

    RunResult r = run({"-d", "-y", "arc.ulvr", "out"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, std::string("  t// (dir)\n  t/a OK\n") + (have_device ? "" : "  t/dev OK\n") +
                         "  t/linked OK\n  t/mode OK\n  t/z OK\n");
    const std::string enxio = error_text(ENXIO);
    EXPECT_EQ(r.err, (have_device ? "ulvar: cannot write out/t/dev: " + enxio + "\n" : "") +
                         "ulvar: cannot write out/t/dir: " + error_text(EISDIR) + "\n" +
                         "ulvar: cannot write out/t/fifo: " + enxio + "\n" +
                         "ulvar: cannot write out/t/link: " + error_text(ELOOP) + "\n" +
                         "ulvar: cannot write out/t/sock: " + enxio + "\n");
    EXPECT_EQ(read_file(at("out/t/linked")), "new linked");
    EXPECT_EQ(read_file(at("elsewhere")), "old linked");
    EXPECT_EQ(read_file(at("out/t/mode")), "new mode");
    EXPECT_EQ(permission_bits(at("out/t/mode")), 0644u);
    if (have_device) {
        EXPECT_EQ(kind_of(at("out/t/dev")), static_cast<mode_t>(S_IFCHR));
        EXPECT_EQ(permission_bits(at("out/t/dev")), 0600u);  // not chmodded
    }
    EXPECT_EQ(kind_of(at("out/t/dir")), static_cast<mode_t>(S_IFDIR));
    EXPECT_EQ(kind_of(at("out/t/fifo")), static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(kind_of(at("out/t/link")), static_cast<mode_t>(S_IFLNK));
    EXPECT_EQ(kind_of(at("out/t/sock")), static_cast<mode_t>(S_IFSOCK));
    EXPECT_EQ(temp_files_in(at("out/t")), Strings{});
}

TEST_F(SafeExtraction, FileThatCannotBeWrittenWholeLeavesTheOldOne)
{
    write_file(at("big"), random_bytes(300000, 9));
    RunResult created = run({"-c", "big", "big.ulvr"});
    ASSERT_EQ(created.status, 0) << created.err;
    write_file(at("out/big"), "old content");
    RunResult r = run_ulvar_with_file_limit({"-d", "-y", "big.ulvr", "out"}, 100000, root_);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ulvar: cannot write out/big: " + error_text(EFBIG) + "\n");
    EXPECT_EQ(read_file(at("out/big")), "old content");
    EXPECT_EQ(temp_files_in(at("out")), Strings{});
}

// ---- the archive must be a regular file ---------------------------------

TEST_F(SafeWrites, SpecialFileAsTheArchiveFailsAtOnceInEveryMode)
{
    write_file(at("f"), "f");
    ASSERT_EQ(mkfifo(at("fifo.ulvr").c_str(), 0644), 0);
    ASSERT_NO_FATAL_FAILURE(make_socket(at("sock.ulvr")));
    Strings archives = {"fifo.ulvr", "sock.ulvr"};
    if (access("/dev/null", R_OK) == 0)
        archives.push_back("/dev/null");
    const std::vector<Strings> modes = {{"-l"}, {"-i"}, {"-tr"}, {"-t"}, {"-d", "-y"}, {"-a"}};
    for (const auto& archive : archives) {
        for (const auto& mode : modes) {
            SCOPED_TRACE(archive + " " + mode[0]);
            Strings args = mode;
            args.push_back(archive);
            if (mode[0] == "-d")
                args.push_back("out");
            if (mode[0] == "-a")
                args.push_back("f");
            RunResult r = run(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "ulvar: cannot open " + archive + ": " + error_text(ENXIO) + "\n");
        }
    }
    EXPECT_EQ(kind_of(at("fifo.ulvr")), static_cast<mode_t>(S_IFIFO));
    EXPECT_FALSE(path_exists(at("out")));
}

// ---- append ----------------------------------------------------------------

TEST_F(SafeWrites, RebuildThroughALinkUpdatesTheFileItNames)
{
    write_file(at("f"), "first");
    write_file(at("g"), "other");
    make_dir(at("store"));
    RunResult made = run({"-c", "f", "store/real.ulvr"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(symlink("store/real.ulvr", at("a.ulvr").c_str()), 0);
    write_file(at("f"), "second version");
    RunResult r = run({"-a", "a.ulvr", "f", "g"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kind_of(at("a.ulvr")), static_cast<mode_t>(S_IFLNK));
    WalkedArchive archive = walk_archive(at("store/real.ulvr"));
    ASSERT_TRUE(archive.ok);
    EXPECT_EQ(stored_paths(archive), (Strings{"f", "g"}));
    EXPECT_EQ(archive.entries[0].record.orig_size, std::string("second version").size());
    EXPECT_EQ(temp_files_in(root_), Strings{});
    EXPECT_EQ(temp_files_in(at("store")), Strings{});
    RunResult extracted = run({"-d", "a.ulvr", "out"});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(read_file(at("out/f")), "second version");
}

TEST_F(SafeWrites, InterruptedRebuildLeavesTheArchive)
{
    make_many_files(at("d"), 400);
    RunResult made = run(cheaply("-c", {"d", "a.ulvr"}));
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<uint8_t> before = read_bytes(at("a.ulvr"));
    // Every file is stored already: the append rebuilds the archive.
    ASSERT_NO_FATAL_FAILURE(interrupt_while_writing(cheaply("-a", {"a.ulvr", "d"}), SIGTERM));
    EXPECT_TRUE(read_bytes(at("a.ulvr")) == before);
}

// Stopped while it copies new entries over the end of the archive, then
// signalled: the archive is cut back to exactly what it was. (Attempts
// where the stop did not land inside the copy are run again.)
TEST_F(SafeWrites, InterruptedInPlaceAppendRestoresTheArchive)
{
    if (!path_exists("/proc/self/fdinfo"))
        GTEST_SKIP() << "no /proc";
    write_file(at("small"), "small");
    write_file(at("big"), random_bytes(48u << 20, 8));
    bool landed = false;
    for (int attempt = 0; attempt < 20 && !landed; ++attempt) {
        std::remove(at("a.ulvr").c_str());
        RunResult made = run(cheaply("-c", {"small", "a.ulvr"}));
        ASSERT_EQ(made.status, 0) << made.err;
        const std::vector<uint8_t> before = read_bytes(at("a.ulvr"));
        const long long old_size = static_cast<long long>(before.size());
        BackgroundRun running(cheaply("-a", {"a.ulvr", "big"}), root_);
        long long position = -1;
        for (int waited = 0; waited < 100000 && position <= old_size; ++waited) {
            position = open_file_position(running.pid(), at("a.ulvr"));
            if (position <= old_size)
                usleep(100);
        }
        ASSERT_EQ(kill(running.pid(), SIGSTOP), 0);
        position = open_file_position(running.pid(), at("a.ulvr"));
        landed = position > old_size && position < old_size + (48 << 20);
        ASSERT_EQ(kill(running.pid(), landed ? SIGTERM : SIGCONT), 0);
        if (landed) {
            ASSERT_EQ(kill(running.pid(), SIGCONT), 0);
        }
        RunResult r = running.finish();
        if (!landed)
            continue;
        EXPECT_EQ(r.status, 128 + SIGTERM);
        EXPECT_TRUE(read_bytes(at("a.ulvr")) == before);
        EXPECT_EQ(temp_files_in(root_), Strings{});
        RunResult tested = run({"-t", "a.ulvr"});
        EXPECT_EQ(tested.status, 0) << tested.err;
        EXPECT_EQ(tested.out, "  small OK\n");
    }
    if (!landed)
        GTEST_SKIP() << "the stop never landed inside the copy";
}

// ---- standard output ---------------------------------------------------------

TEST_F(SafeWrites, ReportThatCannotReachStandardOutputFails)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    write_file(at("f"), "f");
    RunResult made = run({"-c", "f", "a.ulvr"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<uint8_t> cut = read_bytes(at("a.ulvr"));
    cut.resize(cut.size() - 2);
    write_file(at("cut.ulvr"), cut);
    struct Case {
        std::string args;
        int status;
        std::string err;
    };
    const std::string full = "ulvar: cannot write standard output: " + error_text(ENOSPC) + "\n";
    const Case cases[] = {
        {"-l a.ulvr", 2, full},
        {"-i a.ulvr", 2, full},
        {"-tr a.ulvr", 2, full},
        {"-t a.ulvr", 2, full},
        {"-d -y a.ulvr out", 2, full},
        {"-h", 2, full},
        // Damage outranks the failed report.
        {"-l cut.ulvr", 3, "ulvar: truncated or corrupt entry header\n" + full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = run_program_capture(
            {"/bin/sh", "-c", "exec \"$0\" " + c.args + " > /dev/full", ulvar_binary()}, root_);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
