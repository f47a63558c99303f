/*
 * Writes a file under a temporary name and then gives it its final name in one rename. create()
 * opens the directory and the temporary file in it, and data goes in through a descriptor or a
 * stdio stream. finish() flushes, sets the mode and closes, and commit() or commit_new() renames.
 * Failures mostly end in discard(), which returns the object to its empty state. Two free
 * functions work out a new file's mode and the target of a symbolic link.
 */
#include "fs/atomic_output.h"

#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "fs/paths.h"
#include "util/interrupt_cleanup.h"
#include "util/open_file.h"

namespace {

constexpr char TEMP_PREFIX[] = ".orvane-tmp-";
constexpr int NAME_ATTEMPTS = 100;
constexpr int MAX_LINKS = 40;

// Six letters and digits, different on every call.
std::string random_suffix()
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        // Without random bits at once, the clock and process id do: the name need not be secret,
        // since O_EXCL in create() settles a clash.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        bits = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
               static_cast<uint64_t>(getpid()) << 32;
    }
    // Moves apart calls in one process that start from the same bits, as two clock readings in one
    // tick would.
    bits += counter.fetch_add(1) * 0xBF58476D1CE4E5B9ull;
    std::string suffix(6, 'X');
    for (char& c : suffix) {
        c = alphabet[bits % 62];
        bits /= 62;
    }
    return suffix;
}

}  // namespace

int AtomicOutput::create(const std::string& final_path)
{
    discard();
    final_name_ = last_path_component(final_path);
    if (final_name_.empty())
        return EISDIR;  // "dir/" names no file to write
    const std::string directory = parent_directory(final_path);
    // Later steps name files relative to this descriptor, so the rename stays in the same
    // directory even if its path is changed meanwhile.
    dir_fd_ = open_long_path(directory.c_str(), O_PATH | O_DIRECTORY);
    if (dir_fd_ < 0)
        return errno;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        std::string name = TEMP_PREFIX + random_suffix();
        // Covers both the open and the registration, so that a signal between them cannot leave a
        // file that no cleanup knows of.
        SignalsHeld held;
        int fd = openat(dir_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            // Saved first, because the calls in discard() may overwrite errno.
            int error = errno;
            discard();
            return error;
        }
        ticket_ = on_interrupt_unlink(dir_fd_, name.c_str());
        if (ticket_ < 0) {
            close(fd);
            unlinkat(dir_fd_, name.c_str(), 0);
            discard();
            return EMFILE;
        }
        fd_ = fd;
        temp_name_ = name;
        temp_path_ = (directory == "/" ? "" : directory) + "/" + name;
        return 0;
    }
    discard();
    return EEXIST;
}

int AtomicOutput::fd() const
{
    return stream_ != nullptr ? fileno(stream_) : fd_;
}

std::FILE* AtomicOutput::stream()
{
    if (stream_ == nullptr && fd_ >= 0) {
        stream_ = fdopen(fd_, "w+b");
        if (stream_ != nullptr)
            fd_ = -1;  // the stream owns it now
    }
    return stream_;
}

int AtomicOutput::flush()
{
    if (stream_ == nullptr)
        return fd_ >= 0 ? 0 : EBADF;
    errno = 0;
    if (std::fflush(stream_) != 0 || std::ferror(stream_))
        return errno != 0 ? errno : EIO;
    return 0;
}

int AtomicOutput::close_file()
{
    int error = 0;
    if (stream_ != nullptr) {
        errno = 0;
        if (std::fclose(stream_) != 0)
            error = errno != 0 ? errno : EIO;
        stream_ = nullptr;
    }
    // At most one of stream_ and fd_ is set, as stream() clears fd_ when it hands the descriptor
    // over, so nothing is closed twice.
    if (fd_ >= 0) {
        if (close(fd_) != 0)
            error = errno;
        fd_ = -1;
    }
    return error;
}

// The file is closed even when the flush failed, and the flush error wins. commit() does not
// remember that error, so a caller that gets one here must discard instead.
int AtomicOutput::finish(mode_t mode)
{
    int descriptor = fd();
    if (descriptor < 0)
        return EBADF;
    int error = flush();
    if (error == 0)
        (void)fchmod(descriptor, mode);
    int closed = close_file();
    return error != 0 ? error : closed;
}

int AtomicOutput::commit()
{
    if (dir_fd_ < 0 || temp_name_.empty())
        return EBADF;
    int error = close_file();  // normally already closed by finish()
    if (error == 0 &&
        renameat(dir_fd_, temp_name_.c_str(), dir_fd_, final_name_.c_str()) != 0)
        error = errno;
    return finish_commit(error);
}

int AtomicOutput::finish_commit(int error)
{
    if (error != 0) {
        discard();
        return error;
    }
    // The name is gone now; a late signal finds nothing to remove.
    cancel_interrupt_cleanup(ticket_);
    ticket_ = -1;
    // With the name emptied, discard() unlinks nothing and just closes the directory.
    temp_name_.clear();
    discard();
    return 0;
}

int AtomicOutput::commit_new()
{
    if (dir_fd_ < 0 || temp_name_.empty())
        return EBADF;
    int error = close_file();
    if (error == 0 && renameat2(dir_fd_, temp_name_.c_str(), dir_fd_, final_name_.c_str(),
                                RENAME_NOREPLACE) != 0) {
        error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // No such rename here: a link fails with EEXIST just the same.
            error = linkat(dir_fd_, temp_name_.c_str(), dir_fd_, final_name_.c_str(), 0) == 0
                        ? 0
                        : errno;
            if (error == 0)
                unlinkat(dir_fd_, temp_name_.c_str(), 0);
        }
    }
    // EEXIST skips finish_commit(), so the name, directory and cleanup stay for another attempt,
    // though the file itself is already closed.
    return error == EEXIST ? error : finish_commit(error);
}

// The directory is closed last: the unlink needs it, and the cleanup was registered with its
// descriptor number, which could be reused once closed.
void AtomicOutput::discard()
{
    close_file();
    if (!temp_name_.empty())
        unlinkat(dir_fd_, temp_name_.c_str(), 0);
    cancel_interrupt_cleanup(ticket_);
    ticket_ = -1;
    if (dir_fd_ >= 0)
        close(dir_fd_);
    dir_fd_ = -1;
    temp_name_.clear();
    temp_path_.clear();
}

mode_t new_file_mode()
{
    static const mode_t mask = [] {
        mode_t current = umask(0);
        umask(current);
        return current;
    }();
    // With umask 022 this gives 0644.
    return static_cast<mode_t>(0666 & ~mask);
}

int follow_final_links(const std::string& path, std::string* target)
{
    std::string current = path;
    // Forty links use hops 0 to 39, and hop 40 looks at the final name; a forty-first link gives
    // ELOOP.
    for (int hops = 0; hops <= MAX_LINKS; ++hops) {
        struct stat status;
        if (lstat(current.c_str(), &status) != 0) {
            // A missing parent directory gives ENOENT too, and then surfaces only when the target
            // is opened.
            if (errno != ENOENT)
                return errno;
            *target = current;  // a new file: written where the name points
            return 0;
        }
        if (!S_ISLNK(status.st_mode)) {
            *target = current;
            return 0;
        }
        // The spare byte reveals truncation: a 10-byte link gets 11, so a result of 11 means it
        // grew. A reported size of 0 gets 256.
        std::string link(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1,
                         '\0');
        ssize_t got = readlink(current.c_str(), link.data(), link.size());
        if (got < 0)
            return errno;
        if (static_cast<std::size_t>(got) >= link.size())
            continue;  // the link changed under us: read it again
        link.resize(static_cast<std::size_t>(got));
        if (link.empty())
            return ENOENT;
        if (link[0] == '/') {
            current = link;
        } else {
            std::string directory = parent_directory(current);
            current = (directory == "/" ? "" : directory) + "/" + link;
        }
    }
    return ELOOP;
}
