#include "util/file_lock.h"

#include "util/open_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <utility>

namespace {

bool cannot_lock(int error)
{
    return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL;
}

void pause_for(long milliseconds)
{
    timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

double seconds_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Polls rather than blocks: a blocking flock cannot be timed for the one
// waiting message without a second thread or a timer signal. The pause grows
// to 50 ms, so a long wait costs nothing worth counting and a short one ends
// within a few milliseconds of the holder letting go.
struct Waiter {
    const std::function<void()>* on_wait;
    double started = seconds_now();
    bool told = false;
    long pause = 1;

    void wait()
    {
        if (!told && seconds_now() - started >= 1.0) {
            told = true;
            if (*on_wait)
                (*on_wait)();
        }
        pause_for(pause);
        pause = pause * 2 > 50 ? 50 : pause * 2;
    }
};

// 0 locked, -1 the file system cannot lock, or an errno value.
int take(int fd, LockKind kind, Waiter* waiter)
{
    const int operation = (kind == LockKind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    for (;;) {
        if (flock(fd, operation) == 0)
            return 0;
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EWOULDBLOCK) {
            waiter->wait();
            continue;
        }
        return cannot_lock(error) ? -1 : error;
    }
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false))
{
}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

void FileLock::release()
{
    if (fd_ >= 0)
        close(fd_);  // the last descriptor of the description: the lock goes with it
    fd_ = -1;
    locked_ = false;
}

int lock_file(const char* path, LockKind kind, FileLock* lock,
              const std::function<void()>& on_wait)
{
    lock->release();
    Waiter waiter{&on_wait};
    for (;;) {
        int fd = -1;
        struct stat held{};
        if (const int error = open_regular_file(path, O_RDONLY, &fd, &held); error != 0)
            return error;
        const int taken = take(fd, kind, &waiter);
        if (taken > 0) {
            close(fd);
            return taken;
        }
        struct stat now{};
        if (stat_long_path(path, &now, true) != 0) {
            const int error = errno;
            close(fd);
            if (error == ENOENT)
                continue;  // unlinked while we waited: look again
            return error;
        }
        if (!same_file(held, now)) {
            close(fd);  // replaced by a rename while we waited
            continue;
        }
        lock->fd_ = fd;
        lock->locked_ = taken == 0;
        return 0;
    }
}

int lock_open_file(int fd, LockKind kind, FileLock* lock, const std::function<void()>& on_wait)
{
    lock->release();
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return errno;
    Waiter waiter{&on_wait};
    const int taken = take(copy, kind, &waiter);
    if (taken > 0) {
        close(copy);
        return taken;
    }
    lock->fd_ = copy;
    lock->locked_ = taken == 0;
    return 0;
}
