// Advisory locks that let processes take turns on one file: readers share,
// a writer is alone.
//
//   FileLock lock;
//   int error = lock_file(path, LockKind::exclusive, &lock, [&] { tell the user });
//   ... lock.fd() stays open and locked until the owner goes ...
//
// The lock is flock(2) on the file's own open file description: no lock file
// is made, other descriptors of the same file opened by this process neither
// need nor release it, and it ends with the owner (or the process, after a
// kill). A writer that publishes a file by renaming another over its name
// leaves waiters holding the old inode: after every lock taken, the path is
// looked up again, and when it no longer names the locked file the lock is
// dropped and taken again on what the path names now.
//
// lock_file waits as long as it takes; when it has waited about a second it
// calls on_wait once (the caller says what it waits for; this layer prints
// nothing). A file system that cannot lock (ENOLCK, EOPNOTSUPP, EINVAL from
// flock) is no error: the lock comes back taken with locked() false, so the
// command runs as it would have without locks.
//
// Returns 0, or an errno value: the open's (ENOENT when the path names
// nothing), or the lookup's. The path is opened read-only without following
// it into a FIFO or device; a path that is not a regular file gives the
// error open_regular_file gives.
#pragma once

#include <sys/types.h>

#include <functional>

enum class LockKind { shared, exclusive };

class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock() { release(); }

    // The locked file, open read-only; -1 when none is held.
    int fd() const { return fd_; }
    // Whether the file system granted the lock (false: it cannot lock).
    bool locked() const { return locked_; }
    bool held() const { return fd_ >= 0; }
    // Unlocks and closes; idempotent.
    void release();

private:
    friend int lock_file(const char*, LockKind, FileLock*, const std::function<void()>&);
    friend int lock_open_file(int, LockKind, FileLock*, const std::function<void()>&);
    int fd_ = -1;
    bool locked_ = false;
};

int lock_file(const char* path, LockKind kind, FileLock* lock,
              const std::function<void()>& on_wait = {});

// Locks a file this process has open (for example a temporary file before it
// is renamed into place, so the new name is locked from its first instant).
// The lock is on fd's open file description (the owner holds a duplicate of
// fd), so it lasts until both the owner and the caller's fd are closed.
// Never looks up a path.
int lock_open_file(int fd, LockKind kind, FileLock* lock,
                   const std::function<void()>& on_wait = {});
