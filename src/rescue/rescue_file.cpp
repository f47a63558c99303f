/*
 * Handles files by descriptor: opening regular ones, moving bytes at explicit offsets, and
 * producing new files under a temporary name. The transfer functions retry interrupted calls and
 * continue after partial ones, so callers see a full transfer, the end of the source or an error
 * in errno. A TempOutput is created first, then kept under its temporary name, committed by
 * rename, or discarded; live_ says whether discard still has to delete the file.
 */
#include "rescue/rescue_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/open_file.h"
#include "util/printable.h"

// Closes the descriptor held so far and takes over the other's, which becomes -1 so that only one
// object closes it. Without the self-check, assigning an Fd to itself would close its own file.
Fd& Fd::operator=(Fd&& other) noexcept
{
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
    // Forgotten even when close fails: Linux has released the number by then, and a second close
    // could hit a file opened since.
    fd_ = -1;
    return status;
}

std::string io_problem(const char* verb, const std::string& path, int error_number)
{
    return std::string("cannot ") + verb + " " + printable(path) + ": " + std::strerror(error_number);
}

// Sets *fd and *size only on ok; otherwise *problem holds the message.
OpenOutcome open_regular(const char* path, Fd* fd, uint64_t* size, std::string* problem)
{
    int raw = -1;
    struct stat status;
    if (const int error = open_regular_file(path, O_RDONLY, &raw, &status); error != 0) {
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

// stat follows symbolic links, so a link to a regular file gives false, as does a path that cannot
// be examined.
bool exists_but_not_regular(const char* path)
{
    struct stat status;
    return stat(path, &status) == 0 && !S_ISREG(status.st_mode);
}

// Returns the bytes read, fewer than length only at the end of the file, or -1 with errno set,
// even if some bytes had arrived before the error.
int64_t read_at(int fd, void* buffer, uint64_t length, uint64_t offset)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        const ssize_t got = pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        done += static_cast<uint64_t>(got);
    }
    return static_cast<int64_t>(done);
}

bool write_at(int fd, const void* buffer, uint64_t length, uint64_t offset)
{
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        const ssize_t put = pwrite(fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Without progress the loop would spin forever, and pwrite has set no errno here, so one
        // is supplied for the caller's message.
        if (put == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<uint64_t>(put);
    }
    return true;
}

// Copies a range to the same offset in the other file. Returns the bytes copied, fewer if the
// source ends early, or -1 with errno set; *write_failed then tells which side failed and is
// otherwise left alone.
int64_t copy_at(int from_fd, int to_fd, uint64_t offset, uint64_t length, bool* write_failed)
{
    uint64_t done = 0;
    while (done < length) {
        // copy_file_range advances the offsets it is given, so both are derived again from done on
        // every pass.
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
    // Continues from done, keeping what the kernel already copied. With 20 MiB left, the blocks
    // are 8, 8 and 4 MiB.
    while (done < length) {
        const uint64_t want = std::min<uint64_t>(block.size(), length - done);
        const int64_t got = read_at(from_fd, block.data(), want, offset + done);
        if (got < 0) {
            *write_failed = false;
            return -1;
        }
        if (got > 0 && !write_at(to_fd, block.data(), static_cast<uint64_t>(got), offset + done)) {
            *write_failed = true;
            return -1;
        }
        done += static_cast<uint64_t>(got);
        if (static_cast<uint64_t>(got) < want)
            break;
    }
    return static_cast<int64_t>(done);
}

// "a.bin" gives ".", "/a.bin" gives "/", and "x/y/a.bin" gives "x/y".
std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

unsigned default_file_mode()
{
    // umask can be read only by setting it, so the old mask is put back at once. A mask of 022
    // gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

bool TempOutput::create(const std::string& target, unsigned mode, std::string* problem)
{
    discard();
    std::string base = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
    // The temporary file sits in the target's own directory so that the later rename stays within
    // one file system: "out/a.bin" becomes "out/.a.bin.tmp-" plus six generated characters.
    std::string pattern = directory_of(target) + "/." + base + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int raw = mkostemp(name.data(), O_CLOEXEC);
    if (raw < 0) {
        *problem = io_problem("create a temporary file beside", target, errno);
        return false;
    }
    fd_ = Fd(raw);
    path_ = name.data();
    target_ = target;
    live_ = true;
    // mkostemp creates the file for its owner alone; fchmod then sets the wanted mode, unaffected
    // by the umask.
    if (fchmod(raw, static_cast<mode_t>(mode & 07777)) != 0) {
        *problem = io_problem("set the permissions of", path_, errno);
        discard();
        return false;
    }
    return true;
}

bool TempOutput::keep(std::string* problem)
{
    if (fdatasync(fd_.get()) != 0) {
        *problem = io_problem("write", path_, errno);
        discard();
        return false;
    }
    // close can still report a failed write, so the file counts as kept only after it succeeds.
    if (const int error = fd_.close(); error != 0) {
        *problem = io_problem("write", path_, error);
        discard();
        return false;
    }
    live_ = false;
    return true;
}

// Syncs and closes the file before renaming it, so that the destination name never points to data
// whose write has failed. An empty rename_to means the target given to create.
bool TempOutput::commit(std::string* problem, const std::string& rename_to)
{
    const std::string destination = rename_to.empty() ? target_ : rename_to;
    const std::string name = path_;
    if (!keep(problem))
        return false;
    if (std::rename(name.c_str(), destination.c_str()) != 0) {
        *problem = io_problem("rename the new file to", destination, errno);
        // keep has cleared live_, so discard would no longer delete the file; it is removed here,
        // after the message has used errno.
        unlink(name.c_str());
        return false;
    }
    path_.clear();
    return true;
}

// Can be called repeatedly: once the file is kept, committed or already discarded, nothing is
// deleted.
void TempOutput::discard()
{
    fd_.close();
    if (live_ && !path_.empty())
        unlink(path_.c_str());
    live_ = false;
    path_.clear();
}
