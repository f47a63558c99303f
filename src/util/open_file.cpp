/*
 * Wraps the file system calls so that callers need not handle long paths, special files, short
 * transfers or EINTR themselves. Paths under PATH_MAX go straight to the plain call; longer ones
 * are walked through a chain of directory descriptors, with one held at a time. The
 * open_regular_file pair opens first and then judges the descriptor itself, so the file checked is
 * the file used. The single-buffer reads and writes share the loop in transfer(), while
 * write_pieces_at() keeps its own because it must advance through an array.
 */
#include "util/open_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

int open_long_path(const char* path, int flags, mode_t mode)
{
    std::size_t length = std::strlen(path);
    if (length < PATH_MAX)
        return open(path, flags | O_CLOEXEC, mode);

    int dir = AT_FDCWD;
    // Keeps errno across the close, so a caller sees why openat failed. AT_FDCWD is not a real
    // descriptor and must not be closed.
    auto close_dir = [&dir] {
        if (dir != AT_FDCWD) {
            int saved = errno;
            close(dir);
            errno = saved;
        }
    };
    const char* rest = path;
    while (std::strlen(rest) >= PATH_MAX) {
        // The last '/' that leaves a piece shorter than PATH_MAX.
        std::size_t cut = PATH_MAX - 1;
        // rest holds at least PATH_MAX bytes, so the first index is in range. If PATH_MAX is 4096
        // the search starts at 4095, and the piece with its terminator just fits.
        while (cut > 0 && rest[cut] != '/')
            --cut;
        if (cut == 0 && rest[0] != '/') {
            close_dir();
            errno = ENAMETOOLONG;  // one component longer than any name can be
            return -1;
        }
        // A cut at 0 happens here only for the leading '/' of an absolute path, and that piece
        // must be "/" rather than empty.
        std::string piece(rest, cut == 0 ? 1 : cut);
        int next = openat(dir, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        close_dir();
        if (next < 0)
            return -1;
        dir = next;
        // Repeated slashes are skipped because a remainder starting with '/' would be resolved
        // from the root instead of from dir.
        rest += cut + 1;
        while (*rest == '/')
            ++rest;
    }
    // Nothing is left when the path ended in slashes at the cut; "." then opens the directory just
    // reached.
    int fd = openat(dir, *rest != '\0' ? rest : ".", flags | O_CLOEXEC, mode);
    close_dir();
    return fd;
}

namespace {

// Runs call(directory fd, last component) for a path of PATH_MAX bytes or
// more; -1 with errno set when the directory cannot be opened.
template <typename Call>
int at_long_path(const char* path, Call call)
{
    std::string whole(path);
    std::size_t slash = whole.rfind('/');
    // "/a/b" gives "/a" and "b"; "/a/b/" gives "/a/b" and an empty name, which is passed on as
    // ".".
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    std::string last = slash == std::string::npos ? whole : whole.substr(slash + 1);
    int dir = open_long_path(directory.c_str(), O_PATH | O_DIRECTORY);
    if (dir < 0)
        return -1;
    int result = call(dir, last.empty() ? "." : last.c_str());
    // The close must not replace the errno that call left for the caller.
    int saved = errno;
    close(dir);
    errno = saved;
    return result;
}

}  // namespace

int stat_long_path(const char* path, struct stat* status, bool follow)
{
    if (std::strlen(path) < PATH_MAX)
        return follow ? stat(path, status) : lstat(path, status);
    return at_long_path(path, [&](int dir, const char* name) {
        return fstatat(dir, name, status, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    });
}

int mkdir_long_path(const char* path, mode_t mode)
{
    if (std::strlen(path) < PATH_MAX)
        return mkdir(path, mode);
    return at_long_path(path, [&](int dir, const char* name) { return mkdirat(dir, name, mode); });
}

int not_regular_error(mode_t mode)
{
    if (S_ISREG(mode))
        return 0;
    if (S_ISDIR(mode))
        return EISDIR;
    if (S_ISLNK(mode))
        return ELOOP;
    return ENXIO;
}

namespace {

// What open_regular_file decides about a descriptor it opened (or -1 with
// errno): the descriptor kept in *fd, or the errno value, the descriptor
// then closed.
int keep_if_regular(int opened, int* fd, struct stat* status, bool blocking)
{
    if (opened < 0)
        return errno;
    struct stat own;
    struct stat* info = status != nullptr ? status : &own;
    int error = 0;
    if (fstat(opened, info) != 0)
        error = errno;
    else
        error = not_regular_error(info->st_mode);
    // Only O_NONBLOCK is cleared; the other status flags are read back and kept.
    if (error == 0 && blocking) {
        int flags = fcntl(opened, F_GETFL);
        if (flags < 0 || fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0)
            error = errno;
    }
    // error was saved before this close, which may change errno. The caller's *fd stays -1.
    if (error != 0) {
        close(opened);
        return error;
    }
    *fd = opened;
    return 0;
}

}  // namespace

int open_regular_file(const char* path, int access, int* fd, struct stat* status, bool blocking)
{
    *fd = -1;
    // O_NONBLOCK lets the open of a FIFO return at once so that it can be rejected, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    return keep_if_regular(open_long_path(path, access | O_NONBLOCK | O_NOCTTY), fd, status, blocking);
}

int open_regular_file_at(int dir_fd, const char* name, int access, int* fd, struct stat* status, bool blocking)
{
    *fd = -1;
    return keep_if_regular(openat(dir_fd, name, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), fd, status, blocking);
}

Fd& Fd::operator=(Fd&& other) noexcept
{
    // Without this test a self-move would close the descriptor and leave the object empty. An
    // error from closing the old descriptor is dropped.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int Fd::close()
{
    int status = 0;
    if (fd_ >= 0 && ::close(fd_) != 0)
        status = errno;
    // Cleared even when the close failed: Linux has released the number by then, and a second
    // close could hit a file another thread has since opened. Closing again returns 0.
    fd_ = -1;
    return status;
}

namespace {

// The one transfer loop behind the family. call moves up to count bytes at
// the given offset from the start (which a sequential call ignores) and
// returns the system call's result. With exact, a transfer of nothing is
// a failure (EIO); without, it is the end. Returns the count moved, or -1
// with errno set and the count moved before the failure in *moved.
template <class Call>
int64_t transfer(Call call, std::size_t count, bool exact, std::size_t* moved)
{
    // For 10 bytes of which the first call moves 4, the next is call(4, 6). If that returns 0, an
    // exact transfer fails with *moved at 4, and an inexact one returns 4. A count of 0 makes no
    // system call.
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = call(done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n == 0 && exact)) {
            if (n == 0)
                errno = EIO;
            *moved = done;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    *moved = done;
    return static_cast<int64_t>(done);
}

}  // namespace

bool write_all_at(int fd, const void* bytes, std::size_t count, uint64_t offset)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    std::size_t moved = 0;
    return transfer([&](std::size_t done, std::size_t want) {
        return pwrite(fd, p + done, want, static_cast<off_t>(offset + done));
    }, count, true, &moved) >= 0;
}

bool write_pieces_at(int fd, struct iovec* pieces, std::size_t count, uint64_t offset)
{
    // Leading empty pieces are dropped here and again after each write, so a batch always has
    // bytes to write and a result of 0 can be treated as failure.
    while (count > 0 && pieces->iov_len == 0) {
        ++pieces;
        --count;
    }
    while (count > 0) {
        // pwritev refuses more than IOV_MAX pieces in one call, so a longer array goes out in
        // batches.
        const int batch = static_cast<int>(std::min<std::size_t>(count, IOV_MAX));
        const ssize_t written = pwritev(fd, pieces, batch, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        offset += static_cast<uint64_t>(written);
        std::size_t left = static_cast<std::size_t>(written);
        // With pieces of 4, 0 and 6 bytes and 7 written, the first two are passed, left is 3, and
        // the third is trimmed to its last 3 bytes.
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (left > 0) {
            pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
        while (count > 0 && pieces->iov_len == 0) {
            ++pieces;
            --count;
        }
    }
    return true;
}

bool read_all_at(int fd, void* bytes, std::size_t count, uint64_t offset)
{
    auto* p = static_cast<uint8_t*>(bytes);
    std::size_t moved = 0;
    return transfer([&](std::size_t done, std::size_t want) {
        return pread(fd, p + done, want, static_cast<off_t>(offset + done));
    }, count, true, &moved) >= 0;
}

bool write_all(int fd, const void* bytes, std::size_t count, std::size_t* written)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    std::size_t moved = 0;
    const bool ok = transfer([&](std::size_t done, std::size_t want) {
        return write(fd, p + done, want);
    }, count, true, &moved) >= 0;
    // Set on failure too, from the count transfer() had moved by then.
    if (written != nullptr)
        *written = moved;
    return ok;
}

int64_t read_up_to(int fd, void* bytes, std::size_t count)
{
    auto* p = static_cast<uint8_t*>(bytes);
    std::size_t moved = 0;
    return transfer([&](std::size_t done, std::size_t want) {
        return read(fd, p + done, want);
    }, count, false, &moved);
}

int64_t read_up_to_at(int fd, void* bytes, std::size_t count, uint64_t offset)
{
    auto* p = static_cast<uint8_t*>(bytes);
    std::size_t moved = 0;
    return transfer([&](std::size_t done, std::size_t want) {
        return pread(fd, p + done, want, static_cast<off_t>(offset + done));
    }, count, false, &moved);
}
