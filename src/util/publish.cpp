#include "util/publish.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>

#include "util/file_lock.h"
#include "util/interrupt_cleanup.h"
#include "util/open_file.h"
#include "util/path_names.h"

namespace {

constexpr char TEMP_INFIX[] = ".tmp-";
constexpr std::size_t SUFFIX_LENGTH = 6;
constexpr std::size_t NAME_LIMIT = 255;  // bytes in one component on Linux file systems
constexpr int NAME_ATTEMPTS = 100;
constexpr int MAX_LINKS = 40;
// Write-back is started each time this much was written since the last start.
constexpr uint64_t WRITE_BACK_STEP = uint64_t{8} << 20;

// Six letters and digits, different on every call: a random seed taken
// once per process, mixed with a count of the calls (one system call for a
// tree of thousands of files, not one each; the names need not be secret,
// since every temporary is created exclusively and another name is tried
// when one is taken).
std::string random_suffix()
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed = [] {
        uint64_t bits = 0;
        if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            bits = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                   static_cast<uint64_t>(getpid()) << 32;
        }
        return bits;
    }();
    // splitmix64 of the seed's sequence: every call a well-mixed value.
    uint64_t bits = seed + (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
    bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ull;
    bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBull;
    bits ^= bits >> 31;
    std::string suffix(SUFFIX_LENGTH, 'X');
    for (char& c : suffix) {
        c = alphabet[bits % 62];
        bits /= 62;
    }
    return suffix;
}

// ".<name>.tmp-XXXXXX", the name cut short where the whole would not fit in
// one component (never inside a UTF-8 sequence).
std::string temp_name_for(const std::string& name)
{
    const std::size_t room = NAME_LIMIT - 1 - (sizeof TEMP_INFIX - 1) - SUFFIX_LENGTH;
    std::size_t keep = name.size();
    if (keep > room) {
        keep = room;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
            --keep;
    }
    return "." + name.substr(0, keep) + TEMP_INFIX + random_suffix();
}

bool directory_sync_unsupported(int error)
{
    return error == EINVAL || error == EROFS || error == ENOTSUP || error == EBADF;
}

// The stream's calls, on the owner's descriptor: the stream never closes it.
ssize_t stream_read(void* cookie, char* buffer, size_t size)
{
    auto* file = static_cast<PublishFile*>(cookie);
    for (;;) {
        ssize_t got = read(file->fd(), buffer, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

ssize_t stream_write(void* cookie, const char* buffer, size_t size)
{
    auto* file = static_cast<PublishFile*>(cookie);
    std::size_t done = 0;
    write_all(file->fd(), buffer, size, &done);
    file->wrote(done);
    // A short count makes the stream report the error (glibc: errno kept).
    return done > 0 || size == 0 ? static_cast<ssize_t>(done) : -1;
}

int stream_seek(void* cookie, off64_t* offset, int whence)
{
    auto* file = static_cast<PublishFile*>(cookie);
    off_t at = lseek(file->fd(), static_cast<off_t>(*offset), whence);
    if (at < 0)
        return -1;
    *offset = at;
    return 0;
}

int stream_close(void*)
{
    return 0;
}

// The directories temporaries are open in, shared by the owners of files
// in the same one (a batch of thousands of files would otherwise hold a
// descriptor each). An entry lives while some owner uses it.
struct SharedDirectory {
    int fd = -1;
    bool syncable = false;
    int users = 0;
};

std::mutex directories_mutex;
std::map<std::string, SharedDirectory>& shared_directories()
{
    static std::map<std::string, SharedDirectory> directories;
    return directories;
}

// The directory's descriptor, opened for reading where it may be (the
// directory sync needs it; a directory that grants only write and search
// still takes files, unsynced); -1 with errno.
int acquire_directory(const std::string& directory, bool* syncable)
{
    std::lock_guard<std::mutex> hold(directories_mutex);
    SharedDirectory& entry = shared_directories()[directory];
    if (entry.users == 0) {
        entry.fd = open_long_path(directory.c_str(), O_RDONLY | O_DIRECTORY);
        entry.syncable = entry.fd >= 0;
        if (entry.fd < 0 && errno == EACCES)
            entry.fd = open_long_path(directory.c_str(), O_PATH | O_DIRECTORY);
        if (entry.fd < 0) {
            const int error = errno;
            shared_directories().erase(directory);
            errno = error;
            return -1;
        }
    }
    ++entry.users;
    *syncable = entry.syncable;
    return entry.fd;
}

void release_directory(const std::string& directory)
{
    std::lock_guard<std::mutex> hold(directories_mutex);
    auto it = shared_directories().find(directory);
    if (it == shared_directories().end() || --it->second.users > 0)
        return;
    close(it->second.fd);
    shared_directories().erase(it);
}

}  // namespace

PublishAttributes attributes_of(const struct stat& status)
{
    PublishAttributes attributes;
    attributes.mode = status.st_mode & 07777;
    attributes.owner = status.st_uid;
    attributes.group = status.st_gid;
    attributes.keep_time = true;
    attributes.atime = status.st_atim;
    attributes.mtime = status.st_mtim;
    return attributes;
}

int PublishFile::create(const std::string& target, const PublishAttributes& attributes)
{
    discard();
    failed_step_ = PublishStep::none;
    temp_path_.clear();
    target_ = target;
    final_name_ = last_path_component(target);
    if (final_name_.empty())
        return EISDIR;  // "dir/" names no file to write
    const std::string directory = parent_directory(target);
    dir_fd_ = acquire_directory(directory, &dir_syncable_);
    if (dir_fd_ >= 0)
        directory_ = directory;
    if (dir_fd_ < 0) {
        int error = errno;
        discard();
        return error;
    }
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        std::string name = temp_name_for(final_name_);
        SignalsHeld held;
        int fd = openat(dir_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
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
        attributes_ = attributes;
        // Owner-only until commit: the owner and group given may be taken
        // now, where the process may, without anyone else reading early.
        if (attributes.owner != static_cast<uid_t>(-1) || attributes.group != static_cast<gid_t>(-1))
            if (fchown(fd, attributes.owner, attributes.group) != 0 &&
                attributes.group != static_cast<gid_t>(-1))
                (void)fchown(fd, static_cast<uid_t>(-1), attributes.group);
        return 0;
    }
    discard();
    return EEXIST;
}

int PublishFile::fd() const
{
    return fd_;
}

std::FILE* PublishFile::stream()
{
    if (stream_ == nullptr && fd_ >= 0) {
        cookie_io_functions_t calls{};
        calls.read = stream_read;
        calls.write = stream_write;
        calls.seek = stream_seek;
        calls.close = stream_close;
        stream_ = fopencookie(this, "w+", calls);
        if (stream_ != nullptr)
            setvbuf(stream_, nullptr, _IOFBF, 1 << 16);
    }
    return stream_;
}

void PublishFile::wrote(uint64_t count)
{
    const uint64_t pending = unflushed_.fetch_add(count) + count;
    if (pending < WRITE_BACK_STEP || fd_ < 0)
        return;
    unflushed_.fetch_sub(pending);
    // Starts write-back of every dirty page of the file and returns; a file
    // system without it simply leaves all of it to the sync at commit.
    (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int PublishFile::flush()
{
    if (stream_ == nullptr)
        return fd_ >= 0 ? 0 : EBADF;
    errno = 0;
    if (std::fflush(stream_) != 0 || std::ferror(stream_))
        return errno != 0 ? errno : EIO;
    return 0;
}

int PublishFile::lock(FileLock* lock)
{
    if (fd_ < 0)
        return EBADF;
    return lock_open_file(fd_, LockKind::exclusive, lock);
}

int PublishFile::close_file()
{
    int error = 0;
    if (stream_ != nullptr) {
        errno = 0;
        if (std::fclose(stream_) != 0)
            error = errno != 0 ? errno : EIO;
        stream_ = nullptr;
    }
    if (fd_ >= 0) {
        if (close(fd_) != 0 && error == 0)
            error = errno;
        fd_ = -1;
    }
    return error;
}

int PublishFile::finish(bool sync)
{
    failed_step_ = PublishStep::sync;
    if (fd_ < 0)
        return EBADF;
    int error = flush();
    if (error == 0) {
        // A failure to set the bits leaves the file owner-only: never wider.
        (void)fchmod(fd_, attributes_.mode);
        const bool metadata = attributes_.keep_time || attributes_.owner != static_cast<uid_t>(-1);
        if (attributes_.keep_time) {
            const timespec times[2] = {attributes_.atime, attributes_.mtime};
            (void)futimens(fd_, times);
        }
        if (sync && (metadata ? fsync(fd_) : fdatasync(fd_)) != 0)
            error = errno;
    }
    int closed = close_file();
    if (error == 0)
        error = closed;
    if (error == 0)
        failed_step_ = PublishStep::none;
    return error;
}

int PublishFile::publish(bool replace, bool defer_directory)
{
    failed_step_ = PublishStep::rename;
    int result = 0;
    if (replace) {
        result = renameat(dir_fd_, temp_name_.c_str(), dir_fd_, final_name_.c_str());
    } else {
        result = renameat2(dir_fd_, temp_name_.c_str(), dir_fd_, final_name_.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // No RENAME_NOREPLACE here: a hard link refuses an existing name too.
            result = linkat(dir_fd_, temp_name_.c_str(), dir_fd_, final_name_.c_str(), 0);
            if (result == 0)
                unlinkat(dir_fd_, temp_name_.c_str(), 0);
        }
    }
    if (result != 0) {
        int error = errno;
        if (!replace && error == EEXIST)
            return error;  // kept, synced, for commit_prepared or discard
        discard();
        return error;
    }
    // The name is gone now; a late signal finds nothing to remove.
    cancel_interrupt_cleanup(ticket_);
    ticket_ = -1;
    temp_name_.clear();
    int error = 0;
    if (!defer_directory && dir_syncable_ && fsync(dir_fd_) != 0 && !directory_sync_unsupported(errno)) {
        error = errno;
        failed_step_ = PublishStep::directory;
    }
    if (error == 0)
        failed_step_ = PublishStep::none;
    discard();
    return error;
}

int PublishFile::commit()
{
    return sync_and_publish(true);
}

int PublishFile::commit_new()
{
    return sync_and_publish(false);
}

int PublishFile::sync_and_publish(bool replace)
{
    if (dir_fd_ < 0 || temp_name_.empty())
        return EBADF;
    if (int error = finish(true); error != 0) {
        discard();
        return error;
    }
    return publish(replace, false);
}

int PublishFile::prepare()
{
    if (dir_fd_ < 0 || temp_name_.empty())
        return EBADF;
    int error = finish(false);
    if (error != 0)
        discard();
    return error;
}

int PublishFile::commit_prepared(bool defer_directory)
{
    if (dir_fd_ < 0 || temp_name_.empty() || fd_ >= 0)
        return EBADF;
    return publish(true, defer_directory);
}

void PublishFile::discard()
{
    const PublishStep step = failed_step_;
    close_file();
    if (!temp_name_.empty())
        unlinkat(dir_fd_, temp_name_.c_str(), 0);
    cancel_interrupt_cleanup(ticket_);
    ticket_ = -1;
    if (dir_fd_ >= 0)
        release_directory(directory_);
    dir_fd_ = -1;
    dir_syncable_ = false;
    temp_name_.clear();
    unflushed_ = 0;
    failed_step_ = step;
}

int sync_file_system(const std::string& path)
{
    int fd = open_long_path(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 && errno == EACCES) {
        sync();  // a directory we may write in but not read: every file system
        return 0;
    }
    if (fd < 0)
        return errno;
    int error = syncfs(fd) == 0 ? 0 : errno;
    close(fd);
    return error;
}

int sync_directory(const std::string& directory)
{
    int fd = open_long_path(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return errno == EACCES ? 0 : errno;  // unreadable: as create() publishes there, unsynced
    int error = fsync(fd) == 0 || directory_sync_unsupported(errno) ? 0 : errno;
    close(fd);
    return error;
}

mode_t new_file_mode()
{
    static const mode_t mask = [] {
        mode_t current = umask(0);
        umask(current);
        return current;
    }();
    return static_cast<mode_t>(0666 & ~mask);
}

int follow_final_links(const std::string& path, std::string* target)
{
    std::string current = path;
    for (int hops = 0; hops <= MAX_LINKS; ++hops) {
        struct stat status;
        if (lstat(current.c_str(), &status) != 0) {
            if (errno != ENOENT)
                return errno;
            *target = current;  // a new file: written where the name points
            return 0;
        }
        if (!S_ISLNK(status.st_mode)) {
            *target = current;
            return 0;
        }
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
        } else if (current.find('/') == std::string::npos) {
            current = link;  // from the working directory: no "./" to print
        } else {
            std::string directory = parent_directory(current);
            current = (directory == "/" ? "" : directory) + "/" + link;
        }
    }
    return ELOOP;
}
