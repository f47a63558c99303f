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
        while (cut > 0 && rest[cut] != '/')
            --cut;
        if (cut == 0 && rest[0] != '/') {
            close_dir();
            errno = ENAMETOOLONG;  // one component longer than any name can be
            return -1;
        }
        std::string piece(rest, cut == 0 ? 1 : cut);
        int next = openat(dir, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        close_dir();
        if (next < 0)
            return -1;
        dir = next;
        rest += cut + 1;
        while (*rest == '/')
            ++rest;
    }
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
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    std::string last = slash == std::string::npos ? whole : whole.substr(slash + 1);
    int dir = open_long_path(directory.c_str(), O_PATH | O_DIRECTORY);
    if (dir < 0)
        return -1;
    int result = call(dir, last.empty() ? "." : last.c_str());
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

int open_regular_file(const char* path, int access, int* fd, struct stat* status, bool blocking)
{
    *fd = -1;
    int opened = open_long_path(path, access | O_NONBLOCK | O_NOCTTY);
    if (opened < 0)
        return errno;
    struct stat own;
    struct stat* info = status != nullptr ? status : &own;
    int error = 0;
    if (fstat(opened, info) != 0)
        error = errno;
    else
        error = not_regular_error(info->st_mode);
    if (error == 0 && blocking) {
        int flags = fcntl(opened, F_GETFL);
        if (flags < 0 || fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0)
            error = errno;
    }
    if (error != 0) {
        close(opened);
        return error;
    }
    *fd = opened;
    return 0;
}

bool write_all_at(int fd, const void* bytes, std::size_t count, uint64_t offset)
{
    const auto* next = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        const ssize_t written = pwrite(fd, next, count, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        next += written;
        count -= static_cast<std::size_t>(written);
        offset += static_cast<uint64_t>(written);
    }
    return true;
}

bool write_pieces_at(int fd, struct iovec* pieces, std::size_t count, uint64_t offset)
{
    while (count > 0 && pieces->iov_len == 0) {
        ++pieces;
        --count;
    }
    while (count > 0) {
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
    auto* next = static_cast<uint8_t*>(bytes);
    while (count > 0) {
        const ssize_t got = pread(fd, next, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return false;
        }
        next += got;
        count -= static_cast<std::size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}
