// Locks between real processes: a writer is alone, readers share, a waiter
// is told once, and a waiter whose file was replaced by a rename locks the
// file the path names now.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"
#include "util/file_lock.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs body in a child that holds a lock of the given kind on path for
// hold_ms milliseconds; returns its pid once the lock is taken.
pid_t hold_in_child(const std::string& path, LockKind kind, int hold_ms)
{
    // The pipe carries one byte from child to parent as the sign that the lock is taken, so
    // callers can start timing or contending without guessing how long the fork took.
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        FileLock lock;
        if (lock_file(path.c_str(), kind, &lock) != 0 || !lock.locked())
            _exit(1);
        (void)!write(ready[1], "x", 1);
        // The lock lasts until the process exits, as _exit closes its descriptors without running
        // destructors.
        usleep(static_cast<useconds_t>(hold_ms) * 1000);
        _exit(0);
    }
    // The parent has to drop its own write end: if the child exits without the lock, read then
    // sees the end of the pipe and returns 0, where an open write end would keep it blocked for
    // good.
    close(ready[1]);
    char byte = 0;
    const bool taken = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return taken ? pid : -1;
}

int exit_code(pid_t pid)
{
    // Blocks until the child ends and reaps it. A child killed by a signal gives -1, so it cannot
    // pass for exit code 0.
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(FileLock, ExclusiveWaitsForTheHolderAndIsToldOnce)
{
    TempDir dir;
    const std::string path = dir / "a.ulvr";
    write_file(path, "archive");
    const pid_t holder = hold_in_child(path, LockKind::shared, 1500);
    ASSERT_GT(holder, 0);

    int told = 0;
    const auto start = Clock::now();
    FileLock lock;
    ASSERT_EQ(lock_file(path.c_str(), LockKind::exclusive, &lock, [&] { ++told; }), 0);
    const double waited = seconds_since(start);
    EXPECT_TRUE(lock.locked());
    // The child's 1.5 s start just before this clock does, so the measured wait can be a little
    // shorter; 1.2 leaves room for that.
    EXPECT_GE(waited, 1.2);  // the holder kept it 1.5 s
    EXPECT_EQ(told, 1);
    EXPECT_EQ(exit_code(holder), 0);
}

TEST(FileLock, ReadersShareAndAreNotTold)
{
    TempDir dir;
    const std::string path = dir / "a.ulvr";
    write_file(path, "archive");
    const pid_t holder = hold_in_child(path, LockKind::shared, 1500);
    ASSERT_GT(holder, 0);
    int told = 0;
    const auto start = Clock::now();
    FileLock lock;
    ASSERT_EQ(lock_file(path.c_str(), LockKind::shared, &lock, [&] { ++told; }), 0);
    // Had the shared lock waited for the holder, this would take about 1.5 s, well over the bound.
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(told, 0);
    lock.release();
    EXPECT_EQ(exit_code(holder), 0);
}

TEST(FileLock, ReleaseLetsTheNextWriterIn)
{
    TempDir dir;
    const std::string path = dir / "a.ulvr";
    write_file(path, "archive");
    FileLock first;
    ASSERT_EQ(lock_file(path.c_str(), LockKind::exclusive, &first), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(first.fd());  // a forked child shares the description, and so the lock
        FileLock second;
        const int error = lock_file(path.c_str(), LockKind::exclusive, &second);
        _exit(error == 0 && second.locked() ? 0 : 1);
    }
    // Gives the child time to reach its blocking lock call. With WNOHANG, waitpid returns 0 as
    // long as the child has not exited.
    usleep(200 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);  // still waiting
    // Must come before exit_code, which would otherwise wait for a child that is itself waiting
    // for this lock.
    first.release();
    EXPECT_EQ(exit_code(child), 0);
}

TEST(FileLock, AWaiterWhoseFileWasRenamedOverLocksTheNewFile)
{
    TempDir dir;
    const std::string path = dir / "a.ulvr";
    const std::string replacement = dir / ".a.ulvr.tmp";
    write_file(path, "old");
    write_file(replacement, "new");

    FileLock writer;
    ASSERT_EQ(lock_file(path.c_str(), LockKind::exclusive, &writer), 0);
    // Atomic because it is read while the thread still runs; error and waiter are only read after
    // the join and need no such care.
    std::atomic<bool> done{false};
    FileLock waiter;
    int error = -1;
    std::thread other([&] {
        error = lock_file(path.c_str(), LockKind::exclusive, &waiter);
        done = true;
    });
    usleep(100 * 1000);
    EXPECT_FALSE(done.load());
    // From here the path names another inode, while the waiter is still queued on the old one.
    // Getting the old file's lock is therefore not enough: lock_file has to notice the change and
    // lock the file now at the path.
    ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0);
    writer.release();
    other.join();
    ASSERT_EQ(error, 0);
    struct stat locked{}, named{};
    ASSERT_EQ(fstat(waiter.fd(), &locked), 0);
    ASSERT_EQ(stat(path.c_str(), &named), 0);
    // Equal inode numbers show that the locked descriptor and the path mean the same file; the
    // content read below confirms it is the replacement.
    EXPECT_EQ(locked.st_ino, named.st_ino);
    char content[4] = {};
    EXPECT_EQ(pread(waiter.fd(), content, 3, 0), 3);
    EXPECT_EQ(std::string(content), "new");
}

TEST(FileLock, AnOpenFileLockedBeforeItsRenameKeepsOthersOut)
{
    TempDir dir;
    const std::string path = dir / "a.ulvr";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    FileLock lock;
    ASSERT_EQ(lock_open_file(fd, LockKind::exclusive, &lock), 0);
    EXPECT_TRUE(lock.locked());
    const pid_t child = fork();
    if (child == 0) {
        const int other = open(path.c_str(), O_RDONLY);
        // A fresh open gives a description of its own, so its flock conflicts with the parent's
        // even though the child inherited fd. LOCK_NB turns the conflict into an immediate
        // EWOULDBLOCK instead of a wait.
        _exit(other >= 0 && flock(other, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
    }
    EXPECT_EQ(exit_code(child), 0);
    close(fd);
}

TEST(FileLock, MissingFileAndNonRegularFileAreErrors)
{
    TempDir dir;
    FileLock lock;
    // The errno value is the return value itself, and a failed call leaves the FileLock holding
    // nothing.
    EXPECT_EQ(lock_file((dir / "absent").c_str(), LockKind::shared, &lock), ENOENT);
    EXPECT_EQ(lock_file(dir.path().c_str(), LockKind::shared, &lock), EISDIR);
    EXPECT_FALSE(lock.held());
}

}  // namespace
