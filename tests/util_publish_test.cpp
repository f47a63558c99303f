// Publishing a file: where the temporary is created, its name and bits,
// what commit replaces and what commit_new refuses, the attributes the
// published file gets, that every other way out removes the temporary (a
// real signal included), and how links at the final path are followed.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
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
#include "signalled_child.h"
#include "test_support.h"
#include "util/file_lock.h"
#include "util/interrupt_cleanup.h"
#include "util/publish.h"

namespace {

// Each property is checked while the temporary still exists. The inner scope then ends without a
// commit, so the destructor alone has to remove it.
TEST(PublishFile, IsCreatedBesideTheFinalPathForOwnerOnlyAndRemovedWhenDiscarded)
{
    TempDir dir;
    std::string temp_path;
    {
        PublishFile out;
        PublishAttributes attributes;
        // Differs from the 0600 expected of the temporary below: the requested mode must not show
        // on the file while it is still being filled.
        attributes.mode = 0644;
        ASSERT_EQ(out.create(dir / "archive.ulvr", attributes), 0);
        temp_path = out.temp_path();
        const std::string prefix = dir.path() + "/.archive.ulvr.tmp-";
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
        // A stdio stream must be flushed or repositioned between writing and reading. The rewind
        // is needed as well, since the position is at offset 4 after the write and a read from
        // there would find the end of the file.
        ASSERT_EQ(out.flush(), 0);
        std::rewind(stream);
        // One byte more than is read, zeroed, so that the four bytes form a terminated string for
        // the comparison.
        char back[5] = {};
        ASSERT_EQ(std::fread(back, 1, 4, stream), 4u);
        EXPECT_STREQ(back, "data");
        EXPECT_FALSE(path_exists(dir / "archive.ulvr"));
    }
    EXPECT_FALSE(path_exists(temp_path));
    EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{});
}

// A second hard link keeps the old inode reachable after the commit. If commit wrote into the
// existing file instead of renaming over it, "other-name" would show the new content and bits too.
TEST(PublishFile, CommitReplacesTheNameNotTheOldFile)
{
    TempDir dir;
    write_file(dir / "out", "old content");
    ASSERT_EQ(chmod((dir / "out").c_str(), 0640), 0);
    ASSERT_EQ(link((dir / "out").c_str(), (dir / "other-name").c_str()), 0);
    PublishFile out;
    PublishAttributes attributes;
    // Differs both from the old file's 0640 and from the temporary's 0600, so the bits found after
    // the commit can only have come from these attributes.
    attributes.mode = 0604;
    ASSERT_EQ(out.create(dir / "out", attributes), 0);
    ASSERT_EQ(write(out.fd(), "new", 3), 3);
    // Until the rename, the final path is the old file, whole.
    EXPECT_EQ(read_file(dir / "out"), "old content");
    ASSERT_EQ(out.commit(), 0);
    EXPECT_EQ(read_file(dir / "out"), "new");
    EXPECT_EQ(permission_bits(dir / "out"), 0604u);
    // Another name of the old file still sees the old content and bits.
    EXPECT_EQ(read_file(dir / "other-name"), "old content");
    EXPECT_EQ(permission_bits(dir / "other-name"), 0640u);
    EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{});
}

TEST(PublishFile, StreamWritesReachTheFileAtCommitAndSeeksWork)
{
    TempDir dir;
    PublishFile out;
    ASSERT_EQ(out.create(dir / "f"), 0);
    std::FILE* stream = out.stream();
    ASSERT_GE(std::fputs("buffered", stream), 0);
    // Bytes patched over earlier ones, as a header written last is.
    ASSERT_EQ(std::fflush(stream), 0);
    ASSERT_EQ(ftello(stream), 8);
    // Offset 1 is the "u" of "buffered", overwritten in place. The seek to the end then appends
    // "!", which may still sit in the stream's buffer when commit is called. The nine bytes
    // "bUffered!" therefore show that commit writes the buffer out before the rename.
    ASSERT_EQ(fseeko(stream, 1, SEEK_SET), 0);
    ASSERT_GE(std::fputs("U", stream), 0);
    ASSERT_EQ(fseeko(stream, 0, SEEK_END), 0);
    ASSERT_GE(std::fputs("!", stream), 0);
    ASSERT_EQ(out.commit(), 0);
    EXPECT_EQ(read_file(dir / "f"), "bUffered!");
    EXPECT_EQ(permission_bits(dir / "f"), 0600u);
}

// The refusal is tried on a regular file and on a link that leads nowhere, then turned into a
// replacement, and last the same call is made on a free name.
TEST(PublishFile, CommitNewRefusesAnExistingNameAndKeepsIt)
{
    TempDir dir;
    write_file(dir / "taken", "first");
    // Opening or stat-ing this name reports ENOENT although the directory entry exists. A check
    // that follows links would take the name for free.
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    for (const char* name : {"taken", "dangling"}) {
        SCOPED_TRACE(name);
        PublishFile out;
        ASSERT_EQ(out.create(dir / name), 0);
        ASSERT_EQ(write(out.fd(), "second", 6), 6);
        EXPECT_EQ(out.commit_new(), EEXIST);
        EXPECT_EQ(out.failed_step(), PublishStep::rename);
        // Kept, whole, for the caller to replace the name after all or drop.
        EXPECT_EQ(temp_files_in(dir.path()).size(), 1u);
        EXPECT_EQ(read_file(out.temp_path()), "second");
        out.discard();
        EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{});
    }
    EXPECT_EQ(read_file(dir / "taken"), "first");
    {
        PublishFile out;
        ASSERT_EQ(out.create(dir / "taken"), 0);
        ASSERT_EQ(write(out.fd(), "fourth", 6), 6);
        // A refused commit_new leaves the object usable: commit_prepared publishes the same
        // temporary over the name, without the content being written again.
        ASSERT_EQ(out.commit_new(), EEXIST);
        ASSERT_EQ(out.commit_prepared(false), 0);
        EXPECT_EQ(read_file(dir / "taken"), "fourth");
        EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{});
        write_file(dir / "taken", "first");
    }
    // The link itself must still be there, neither replaced by the new file nor followed to create
    // "nowhere".
    EXPECT_EQ(kind_of(dir / "dangling"), static_cast<mode_t>(S_IFLNK));
    PublishFile fresh;
    ASSERT_EQ(fresh.create(dir / "free"), 0);
    ASSERT_EQ(write(fresh.fd(), "third", 5), 5);
    ASSERT_EQ(fresh.commit_new(), 0);
    EXPECT_EQ(read_file(dir / "free"), "third");
}

// The lock is taken on the temporary and is held on the published name
// from its first instant: another process cannot lock the name until the
// owner lets go.
TEST(PublishFile, LockTakenBeforeCommitHoldsThePublishedName)
{
    TempDir dir;
    write_file(dir / "a", "old");
    FileLock lock;
    {
        // The publisher is destroyed before the lock is examined, so the lock has to outlive the
        // object it was taken through.
        PublishFile out;
        ASSERT_EQ(out.create(dir / "a"), 0);
        ASSERT_EQ(out.lock(&lock), 0);
        ASSERT_EQ(write(out.fd(), "new", 3), 3);
        ASSERT_EQ(out.commit(), 0);
    }
    ASSERT_TRUE(lock.held());
    // flock belongs to an open file description, which fork shares with the child. The child
    // therefore opens the path afresh, so that its request competes with the parent's lock.
    // LOCK_NB makes it fail instead of waiting, and _exit keeps it from running the test's
    // destructors, which belong to the parent. The result is 0 if the child got the lock, 1 if
    // not.
    auto try_lock_in_child = [&] {
        pid_t child = fork();
        if (child == 0) {
            int fd = open((dir / "a").c_str(), O_RDONLY);
            _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // held() and locked() are separate answers: where locked() is false, the child is expected to
    // obtain the lock.
    EXPECT_EQ(try_lock_in_child(), lock.locked() ? 1 : 0);
    lock.release();
    EXPECT_EQ(try_lock_in_child(), 0);
}

// What a file that takes another's place keeps of it; the owner only where
// the process may give it (as root, to anyone).
TEST(PublishFile, AttributesOfAnExistingFileAreKept)
{
    TempDir dir;
    write_file(dir / "old", "x");
    ASSERT_EQ(chmod((dir / "old").c_str(), 0640), 0);
    // Access time first, then modification time. The odd nanosecond count would expose a copy that
    // keeps whole seconds only.
    const timespec times[2] = {{1000000000, 5}, {1200000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "old").c_str(), times, 0), 0);
    struct stat old_status;
    // Taken after chmod and utimensat, so that the attributes handed to create include both
    // changes.
    ASSERT_EQ(stat((dir / "old").c_str(), &old_status), 0);
    PublishFile out;
    ASSERT_EQ(out.create(dir / "old", attributes_of(old_status)), 0);
    // Writing moves the modification time to now, so the old time survives only if it is applied
    // after the last write.
    ASSERT_EQ(write(out.fd(), "repaired", 8), 8);
    ASSERT_EQ(out.commit(), 0);
    struct stat status;
    ASSERT_EQ(stat((dir / "old").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(status.st_uid, old_status.st_uid);
    EXPECT_EQ(status.st_gid, old_status.st_gid);
    // A different inode shows that the attributes were carried to a new file and that the old one
    // was not rewritten.
    EXPECT_NE(status.st_ino, old_status.st_ino);
}

// A target name as long as a component may be still gets a temporary
// beside it, named after as much of it as fits.
TEST(PublishFile, LongTargetNamesAreCutInTheTemporaryName)
{
    TempDir dir;
    const std::string name(255, 'n');
    PublishFile out;
    ASSERT_EQ(out.create(dir / name), 0);
    // The name is a dot, the target's name, ".tmp-" and six characters. Uncut that would be 1 +
    // 255 + 5 + 6 = 267 bytes, so only 243 bytes of the target's name can stay within the limit of
    // 255.
    const std::string temp = out.temp_path().substr(dir.path().size() + 1);
    EXPECT_EQ(temp.size(), 255u);
    EXPECT_EQ(temp.substr(0, 2), ".n");
    EXPECT_TRUE(is_temp_name(temp)) << temp;
    ASSERT_EQ(out.commit(), 0);
    EXPECT_EQ(read_file(dir / name), "");
}

// Cases that fail in create and one that fails only at the rename run through the same steps, and
// the directory is searched for leftovers after each.
TEST(PublishFile, FailuresLeaveNothingBehind)
{
    TempDir dir;
    make_dir(dir / "occupied/inside");
    struct Case {
        const char* name;
        std::string final_path;
        int create_error;  // 0: created, and the rename must fail
        int commit_error;
    };
    const Case cases[] = {
        {"missing directory", dir / "missing/f", ENOENT, 0},
        {"trailing slash", dir / "dir/", EISDIR, 0},
        {"directory at the final path", dir / "occupied", 0, EISDIR},
    };
    write_file(dir / "plain", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PublishFile out;
        int created = out.create(c.final_path);
        EXPECT_EQ(created, c.create_error);
        if (created == 0) {
            EXPECT_EQ(out.commit(), c.commit_error);
        }
        // Checked while the object is still alive, so the failing call itself must have closed and
        // removed the temporary. This differs from commit_new meeting an existing name, which
        // keeps it.
        EXPECT_EQ(out.fd(), -1);
        EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{});
    }
    PublishFile under_file;
    EXPECT_EQ(under_file.create(dir / "plain/f"), ENOTDIR);
    struct stat status;
    EXPECT_TRUE(stat((dir / "occupied/inside").c_str(), &status) == 0 && S_ISDIR(status.st_mode));
}

TEST(PublishFile, DirectoriesDeeperThanPathMaxAreReached)
{
    TempDir dir;
    // Each component is within the name limit, but the whole path is longer than one system call
    // accepts (ENAMETOOLONG). The directory has to be reached in stages, and reading the file back
    // needs the same care.
    const std::string relative = make_deep_dirs(dir.path(), std::string(200, 'd'), PATH_MAX + 500);
    PublishFile out;
    ASSERT_EQ(out.create(dir.path() + "/" + relative + "f"), 0);
    ASSERT_EQ(write(out.fd(), "deep", 4), 4);
    ASSERT_EQ(out.commit(), 0);
    EXPECT_EQ(read_file_below(dir.path(), relative + "f"), "deep");
}

TEST(PublishFile, NewFileModeIsTheUmaskApplied)
{
    // The value is taken once per process, so a child sets the umask first.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        umask(027);
        // Files are created with 0666 less the umask: 0666 & ~027 = 0640. The child reports
        // through its exit status, because a failed expectation there would not reach the parent's
        // test result.
        _exit(new_file_mode() == 0640 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A real signal: the handler removes the temporary file and the process
// ends by that signal.
TEST(PublishFile, FatalSignalsRemoveTheTemporaryFile)
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(signal_number);
        TempDir dir;
        write_file(dir / "out", "old");
        // The object is allocated and never deleted, so no destructor can remove the temporary and
        // only the signal handling can. The second function confirms that the file existed;
        // otherwise its absence afterwards would prove nothing.
        const int status = signalled_child(
            signal_number,
            [&] {
                // Left open for the signal to find.
                PublishFile* out = new PublishFile;
                return out->create(dir / "out") == 0 && write(out->fd(), "partial", 7) == 7;
            },
            [&] { EXPECT_EQ(temp_files_in(dir.path()).size(), 1u); });
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{});
        EXPECT_EQ(read_file(dir / "out"), "old");
    }
}

TEST(PublishFile, SignalInheritedAsIgnoredStaysIgnored)
{
    TempDir dir;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Must come before install_interrupt_cleanup, which is to find the signal already ignored,
        // as it would be in a program started under nohup.
        signal(SIGHUP, SIG_IGN);
        install_interrupt_cleanup();
        bool survived = false;
        {
            PublishFile out;
            if (out.create(dir / "out") != 0)
                _exit(1);
            // raise returns only if the signal is still ignored or a handler returns. Death by the
            // signal would show in the parent as WIFEXITED being false.
            raise(SIGHUP);
            survived = out.fd() >= 0;  // still running, file still there
        }
        // Stands outside the inner scope because _exit runs no destructors: the temporary has to
        // be discarded before this line for the parent's last check to hold.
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
    // A relative link counts from the directory that holds it, not from the working directory.
    // "chain" thus leads to sub/rel, whose "real" means sub/real.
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
    // A final name that does not exist is no error, whether given directly or reached through a
    // link: the result is where a new file would go. A loop, or a path that goes on below a
    // regular file, does fail.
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
        // The target is compared only on success, so the test sets no rule for what it holds after
        // an error.
        if (c.error == 0) {
            EXPECT_EQ(target, c.target);
        }
    }
}

}  // namespace
