// The temporary output renamed into place: where it is created and with
// which bits, what commit replaces, that every other way out removes it
// (a real signal included), and how links at the final path are followed.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_checks.h"
#include "fs/atomic_output.h"
#include "signalled_child.h"
#include "test_support.h"
#include "util/interrupt_cleanup.h"

namespace {

// Drives AtomicOutput through its sequence of create, writing by stream or descriptor, finish with
// the final mode, and commit, and through the ways that sequence can break off. The TempDir is
// declared before the output that uses it, so the output is destroyed while its directory still
// exists. Checks that depend on per-process state, such as the umask and signal dispositions, run
// in child processes and are judged by the wait status. The last test covers follow_final_links on
// its own.
TEST(AtomicOutput, IsCreatedBesideTheFinalPathForOwnerOnlyAndRemovedWhenDiscarded)
{
    TempDir dir;
    // Kept outside the inner scope because the path is checked again once the output object is
    // gone.
    std::string temp_path;
    {
        AtomicOutput out;
        ASSERT_EQ(out.create(dir / "archive.ulvr"), 0);
        temp_path = out.temp_path();
        // The temporary file has to share the final path's directory, because rename cannot move a
        // file across file systems.
        const std::string prefix = dir.path() + "/.orvane-tmp-";
        ASSERT_EQ(temp_path.substr(0, prefix.size()), prefix);
        const std::string suffix = temp_path.substr(prefix.size());
        EXPECT_TRUE(suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), [](char c) {
                        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                    }))
            << temp_path;
        EXPECT_EQ(permission_bits(temp_path), 0600u);
        // Open for reading and writing.
        std::FILE* stream = out.stream();
        ASSERT_NE(stream, nullptr);
        ASSERT_GE(std::fputs("data", stream), 0);
        // A stream open for both directions needs a flush or a reposition between writing and
        // reading; flushing here also lets a write error show up as a return value.
        ASSERT_EQ(out.flush(), 0);
        std::rewind(stream);
        char back[5] = {};
        ASSERT_EQ(std::fread(back, 1, 4, stream), 4u);
        EXPECT_STREQ(back, "data");
        EXPECT_FALSE(path_exists(dir / "archive.ulvr"));
    }
    EXPECT_FALSE(path_exists(temp_path));
    EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{});
}

TEST(AtomicOutput, CommitReplacesTheNameNotTheOldFile)
{
    TempDir dir;
    write_file(dir / "out", "old content");
    ASSERT_EQ(chmod((dir / "out").c_str(), 0640), 0);
    // A hard link gives the old file a second name. Had commit written into or chmodded the
    // existing file, the change would show through other-name, while the checks on out alone would
    // still pass.
    ASSERT_EQ(link((dir / "out").c_str(), (dir / "other-name").c_str()), 0);
    AtomicOutput out;
    ASSERT_EQ(out.create(dir / "out"), 0);
    ASSERT_EQ(write(out.fd(), "new", 3), 3);
    // Until the rename, the final path is the old file, whole.
    EXPECT_EQ(read_file(dir / "out"), "old content");
    // 0604 differs both from the 0600 the temporary file starts with and from the old file's 0640,
    // so the later check proves that the bits came from this argument.
    ASSERT_EQ(out.finish(0604), 0);
    ASSERT_EQ(out.commit(), 0);
    EXPECT_EQ(read_file(dir / "out"), "new");
    EXPECT_EQ(permission_bits(dir / "out"), 0604u);
    // Another name of the old file still sees the old content and bits.
    EXPECT_EQ(read_file(dir / "other-name"), "old content");
    EXPECT_EQ(permission_bits(dir / "other-name"), 0640u);
    EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{});
}

TEST(AtomicOutput, StreamWritesReachTheFileAtFinish)
{
    TempDir dir;
    AtomicOutput out;
    ASSERT_EQ(out.create(dir / "f"), 0);
    // The test never flushes, so these bytes may still sit in the stdio buffer; finish has to push
    // them out before commit gives the file its name.
    ASSERT_GE(std::fputs("buffered", out.stream()), 0);
    ASSERT_EQ(out.finish(0644), 0);
    ASSERT_EQ(out.commit(), 0);
    EXPECT_EQ(read_file(dir / "f"), "buffered");
}

TEST(AtomicOutput, FailuresLeaveNothingBehind)
{
    TempDir dir;
    make_dir(dir / "occupied/inside");
    struct Case {
        const char* name;
        std::string final_path;
        int create_error;  // 0: created, and the rename must fail
        int commit_error;
    };
    // Each row fails at one stage. For "dir/" no such directory exists, so the spelling alone must
    // give EISDIR from create. For "occupied" create and finish succeed and only the commit
    // reports EISDIR.
    const Case cases[] = {
        {"missing directory", dir / "missing/f", ENOENT, 0},
        {"trailing slash", dir / "dir/", EISDIR, 0},
        {"directory at the final path", dir / "occupied", 0, EISDIR},
    };
    write_file(dir / "plain", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AtomicOutput out;
        int created = out.create(c.final_path);
        EXPECT_EQ(created, c.create_error);
        if (created == 0) {
            ASSERT_EQ(out.finish(0644), 0);
            EXPECT_EQ(out.commit(), c.commit_error);
        }
        // Checked while out is still alive: the failing call itself must close the descriptor, not
        // leave it to the destructor.
        EXPECT_EQ(out.fd(), -1);
        EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{});
    }
    // Here the parent exists but is a regular file, which must give ENOTDIR rather than the ENOENT
    // of a missing directory.
    AtomicOutput under_file;
    EXPECT_EQ(under_file.create(dir / "plain/f"), ENOTDIR);
    struct stat status;
    // The refused commit must leave the directory at the final path with its contents in place.
    EXPECT_TRUE(stat((dir / "occupied/inside").c_str(), &status) == 0 && S_ISDIR(status.st_mode));
}

TEST(AtomicOutput, DirectoriesDeeperThanPathMaxAreReached)
{
    TempDir dir;
    // Each component is 200 bytes, within the usual 255-byte name limit, but the whole path
    // exceeds PATH_MAX. A system call given the full path would fail with ENAMETOOLONG, so the
    // directory has to be reached in steps, and the result is read back with read_file_below for
    // the same reason.
    const std::string relative = make_deep_dirs(dir.path(), std::string(200, 'd'), PATH_MAX + 500);
    AtomicOutput out;
    ASSERT_EQ(out.create(dir.path() + "/" + relative + "f"), 0);
    ASSERT_EQ(write(out.fd(), "deep", 4), 4);
    ASSERT_EQ(out.finish(0644), 0);
    ASSERT_EQ(out.commit(), 0);
    EXPECT_EQ(read_file_below(dir.path(), relative + "f"), "deep");
}

TEST(AtomicOutput, NewFileModeIsTheUmaskApplied)
{
    // The value is taken once per process, so a child sets the umask first.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        umask(027);
        // 0666 with the bits of 027 cleared is 0640. _exit is used so that the child does not run
        // the exit handlers or flush the stdio buffers it copied from the test process.
        _exit(new_file_mode() == 0640 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A real signal: the handler removes the temporary file and the process
// ends by that signal.
TEST(AtomicOutput, FatalSignalsRemoveTheTemporaryFile)
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(signal_number);
        TempDir dir;
        write_file(dir / "out", "old");
        const int status = signalled_child(
            signal_number,
            [&] {
                // Left open for the signal to find.
                AtomicOutput* out = new AtomicOutput;
                return out->create(dir / "out") == 0 && write(out->fd(), "partial", 7) == 7;
            },
            [&] { EXPECT_EQ(temp_files_in(dir.path()).size(), 1u); });
        // A handler that cleaned up and then called exit would fail here: the parent must see
        // death by the signal itself, as a shell does when it decides whether a command was
        // interrupted.
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{});
        EXPECT_EQ(read_file(dir / "out"), "old");
    }
}

TEST(AtomicOutput, SignalInheritedAsIgnoredStaysIgnored)
{
    TempDir dir;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Has to precede install_interrupt_cleanup, to mimic a process started with SIGHUP already
        // ignored, as nohup does. In the other order this call would simply replace whatever
        // handler had been installed.
        signal(SIGHUP, SIG_IGN);
        install_interrupt_cleanup();
        bool survived = false;
        {
            AtomicOutput out;
            if (out.create(dir / "out") != 0)
                _exit(1);
            raise(SIGHUP);
            survived = out.fd() >= 0;  // still running, file still there
        }
        // _exit runs no destructors, so the inner scope must close first for out to remove its
        // file. Status 1 means create failed and 2 that the descriptor was gone after the signal;
        // death by SIGHUP fails the parent's WIFEXITED check instead.
        _exit(survived ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{});
}

TEST(FollowFinalLinks, Cases)
{
    TempDir dir;
    make_dir(dir / "sub");
    write_file(dir / "sub/real", "r");
    // A relative link target is resolved from the directory holding the link, so "real" here means
    // sub/real. Through chain the path goes to sub/rel and then to sub/real, not to a file named
    // real at the top.
    ASSERT_EQ(symlink("real", (dir / "sub/rel").c_str()), 0);
    ASSERT_EQ(symlink("sub/rel", (dir / "chain").c_str()), 0);
    ASSERT_EQ(symlink((dir / "sub/real").c_str(), (dir / "abs").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "sub/dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop-b", (dir / "loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", (dir / "loop-b").c_str()), 0);
    struct Case {
        std::string path;
        int error;
        std::string target;
    };
    // A missing final file is no error, since an output may not exist yet: new-file comes back
    // unchanged and sub/dangling gives sub/nowhere. Two links naming each other give ELOOP, and a
    // path below a regular file gives ENOTDIR.
    const Case cases[] = {
        {dir / "sub/real", 0, dir / "sub/real"},
        {dir / "new-file", 0, dir / "new-file"},
        {dir / "sub/rel", 0, dir / "sub/real"},
        {dir / "chain", 0, dir / "sub/real"},
        {dir / "abs", 0, dir / "sub/real"},
        {dir / "sub/dangling", 0, dir / "sub/nowhere"},
        {dir / "loop-a", ELOOP, ""},
        {dir / "sub/real/x", ENOTDIR, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string target;
        EXPECT_EQ(follow_final_links(c.path, &target), c.error);
        // After an error the content of target is left unchecked, so the empty strings in the
        // table are only fillers.
        if (c.error == 0) {
            EXPECT_EQ(target, c.target);
        }
    }
}

}  // namespace
