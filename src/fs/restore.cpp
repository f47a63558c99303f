#include "fs/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/open_file.h"

namespace {

bool all_zero(const uint8_t* data, uint64_t length)
{
    // The first byte zero and every byte equal to the one after it.
    return length == 0 || (data[0] == 0 && std::memcmp(data, data + 1, length - 1) == 0);
}

timespec times_of(int64_t mtime)
{
    timespec time{};
    time.tv_sec = static_cast<time_t>(mtime);
    time.tv_nsec = 0;
    return time;
}

}  // namespace

int write_sparse(SparseWriter& writer, const uint8_t* data, uint64_t length)
{
    if (writer.block == 0) {
        struct stat status;
        if (fstat(writer.fd, &status) != 0)
            return errno;
        writer.block = status.st_blksize > 0 ? static_cast<uint64_t>(status.st_blksize) : 4096;
    }
    uint64_t offset = writer.offset;
    while (length > 0) {
        // The run of bytes up to the next whole zero block is written in one
        // call; the run of whole zero blocks after it is skipped.
        uint64_t data_run = 0;
        for (;;) {
            const uint64_t at = offset + data_run;
            const uint64_t piece = std::min(length - data_run, writer.block - at % writer.block);
            if (piece == 0 || (piece == writer.block && all_zero(data + data_run, piece)))
                break;
            data_run += piece;
        }
        if (data_run > 0) {
            if (!write_all_at(writer.fd, data, static_cast<std::size_t>(data_run), offset))
                return errno;
            writer.end = offset + data_run;
        }
        data += data_run;
        length -= data_run;
        offset += data_run;
        uint64_t hole = 0;
        while (length - hole >= writer.block && all_zero(data + hole, writer.block))
            hole += writer.block;
        data += hole;
        length -= hole;
        offset += hole;
        writer.offset = offset;
    }
    writer.offset = offset;
    return 0;
}

int end_sparse(const SparseWriter& writer)
{
    if (writer.end < writer.offset && ftruncate(writer.fd, static_cast<off_t>(writer.offset)) != 0)
        return errno;
    return 0;
}

int restore_mtime(int fd, int64_t mtime)
{
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = times_of(mtime);
    return futimens(fd, times) == 0 ? 0 : errno;
}

int restore_directory(const DirectoryAttributes& attributes, const char** failed_step)
{
    *failed_step = "mode";
    // A trailing '/' would make the kernel follow a link at the last
    // component whatever O_NOFOLLOW says.
    std::string path = attributes.path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // Without O_DIRECTORY, so that a link says ELOOP; O_NONBLOCK so that a
    // FIFO put in the directory's place cannot block the open.
    const int fd = open_long_path(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // A link to a directory, found in the destination, is the user's:
        // the contents went through it, but the place it leads to keeps its
        // own mode and time.
        return errno == ELOOP ? 0 : errno;
    }
    int error = 0;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        error = errno;
    } else if (!S_ISDIR(status.st_mode)) {
        error = ENOTDIR;
    } else if (fchmod(fd, static_cast<mode_t>(attributes.mode & 07777)) != 0) {
        error = errno;
    } else if ((error = restore_mtime(fd, attributes.mtime)) != 0) {
        *failed_step = "time";
    }
    close(fd);
    return error;
}
