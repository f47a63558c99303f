/*
 * Opens, checks and copies files for a caller that does its own reporting, handing back an outcome
 * or a byte count. Opening sets the descriptor and size only on success, and the sentence only on
 * failure. Copying starts in the kernel and, if that stops with an error, carries on through a
 * buffer from the byte already reached.
 */
#include "util/rescue_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/open_file.h"
#include "util/printable.h"

std::string io_problem(const char* verb, const std::string& path, int error_number)
{
    return std::string("cannot ") + verb + " " + printable(path) + ": " + std::strerror(error_number);
}

OpenOutcome open_regular(const char* path, Fd* fd, uint64_t* size, std::string* problem)
{
    int raw = -1;
    struct stat status;
    if (const int error = open_regular_file(path, O_RDONLY, &raw, &status); error != 0) {
        // Both errors are taken to mean that the path names something else than a regular file, so
        // they get their own outcome and sentence.
        if (error == EISDIR || error == ENXIO) {
            *problem = printable(path) + " is not a regular file";
            return OpenOutcome::not_regular;
        }
        *problem = io_problem("open", path, error);
        return error == ENOENT ? OpenOutcome::missing : OpenOutcome::failed;
    }
    *fd = Fd(raw);
    *size = static_cast<uint64_t>(status.st_size);
    return OpenOutcome::ok;
}

bool exists_but_not_regular(const char* path)
{
    struct stat status;
    // A failed stat gives false whatever its reason, so false alone does not prove that a regular
    // file is there.
    return stat(path, &status) == 0 && !S_ISREG(status.st_mode);
}

int64_t copy_at(int from_fd, int to_fd, uint64_t offset, uint64_t length, bool* write_failed)
{
    uint64_t done = 0;
    while (done < length) {
        // The call advances these two variables, not the descriptors' own positions. With offset
        // 1000 and 300 bytes done, the next round starts at 1300 on both sides.
        loff_t in = static_cast<loff_t>(offset + done);
        loff_t out = in;
        const ssize_t copied = copy_file_range(from_fd, &in, to_fd, &out, length - done, 0);
        if (copied > 0) {
            done += static_cast<uint64_t>(copied);
            continue;
        }
        if (copied == 0)
            return static_cast<int64_t>(done);
        if (errno == EINTR)
            continue;
        break;
    }
    // Refused (another file system, an old kernel) or failed: the rest by
    // reads and writes.
    std::vector<uint8_t> block(std::min<uint64_t>(length - done, uint64_t{8} << 20));
    while (done < length) {
        // With 20 MiB left the block holds 8 MiB, and the rounds ask for 8, 8 and 4 MiB.
        const uint64_t want = std::min<uint64_t>(block.size(), length - done);
        const int64_t got = read_up_to_at(from_fd, block.data(), want, offset + done);
        if (got < 0) {
            *write_failed = false;
            return -1;
        }
        if (got > 0 && !write_all_at(to_fd, block.data(), static_cast<std::size_t>(got), offset + done)) {
            *write_failed = true;
            return -1;
        }
        done += static_cast<uint64_t>(got);
        // Fewer bytes than asked for is taken as the end of the source, so done is returned short
        // of length.
        if (static_cast<uint64_t>(got) < want)
            break;
    }
    return static_cast<int64_t>(done);
}

std::string create_problem(const std::string& target, int error_number)
{
    return io_problem("create a temporary file beside", target, error_number);
}

std::string commit_problem(const PublishFile& file, int error_number, const char* rename_verb)
{
    switch (file.failed_step()) {
    case PublishStep::sync:
        return io_problem("write", file.temp_path(), error_number);
    case PublishStep::rename:
        return io_problem(rename_verb, file.target(), error_number);
    default:
        return io_problem("sync the directory of", file.target(), error_number);
    }
}
