#include "rescue/salvage_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

SalvageSource::~SalvageSource()
{
    if (fd >= 0)
        close(fd);
}

bool open_salvage_source(const char* path, SalvageSource* source, int* error)
{
    // Not even opened when it is no regular file: opening a device can have
    // effects of its own. The check on the open descriptor below is the one
    // that holds.
    struct stat named;
    if (stat(path, &named) == 0 && !S_ISREG(named.st_mode)) {
        *error = S_ISDIR(named.st_mode) ? EISDIR : 0;
        return false;
    }
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat status;
    int failure = -1;
    if (fstat(fd, &status) != 0)
        failure = errno;
    else if (S_ISDIR(status.st_mode))
        failure = EISDIR;
    else if (!S_ISREG(status.st_mode) || status.st_size < 0)
        failure = 0;
    if (failure >= 0) {
        *error = failure;
        close(fd);
        return false;
    }
    source->fd = fd;
    source->size = static_cast<uint64_t>(status.st_size);
    source->name = path;
    source->error = 0;
    return true;
}

bool read_source(SalvageSource* source, uint64_t offset, uint8_t* out, uint64_t length)
{
    if (offset > source->size || length > source->size - offset)
        return false;
    while (length > 0) {
        const std::size_t want = length < (uint64_t{1} << 30) ? static_cast<std::size_t>(length)
                                                              : std::size_t{1} << 30;
        const ssize_t got = pread(source->fd, out, want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // A file that shrank under us reads short: that is a failed read too.
            if (source->error == 0)
                source->error = got < 0 ? errno : EIO;
            return false;
        }
        out += got;
        offset += static_cast<uint64_t>(got);
        length -= static_cast<uint64_t>(got);
    }
    return true;
}

uint64_t bytes_at(const SalvageSource& source, uint64_t offset, uint64_t length)
{
    if (offset >= source.size)
        return 0;
    const uint64_t left = source.size - offset;
    return length < left ? length : left;
}
