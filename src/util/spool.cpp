/*
 * Keeps appended bytes in a growing heap block until the next append would pass the bound, then
 * moves them to a nameless temporary file and goes on there. The sign of fd_ tells which of the
 * two holds the bytes, and size_ is both the length and the next write position. A failed append
 * or overwrite leaves its errno in error_, which refuses further appends until clear. The same
 * kind of temporary file holds standard input when it cannot be used in place.
 */
#include "util/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/open_file.h"

namespace {

constexpr uint64_t FIRST_CAPACITY = 65536;

std::string temp_directory()
{
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

}  // namespace

int open_unlinked_temp_file()
{
    const std::string dir = temp_directory();
    int fd = -1;
#ifdef O_TMPFILE
    fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // Only a file system without unnamed files falls through; anything else
    // (a missing or read-only directory) fails the same way below.
#endif
    std::string name = dir + "/ulvar-spool-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    // mkostemp has replaced the X's in name with the real ones, so this removes the file just
    // made; the open descriptor keeps its contents alive.
    unlink(name.c_str());
    return fd;
}

Spool::~Spool()
{
    if (fd_ >= 0)
        close(fd_);
}

void Spool::clear()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    size_ = 0;
    error_ = 0;
}

bool Spool::write_file(uint64_t offset, const uint8_t* bytes, uint64_t count)
{
    if (!write_all_at(fd_, bytes, count, offset)) {
        error_ = errno;
        return false;
    }
    return true;
}

bool Spool::move_to_file()
{
    fd_ = open_unlinked_temp_file();
    if (fd_ < 0) {
        error_ = errno;
        return false;
    }
    // On failure the memory block stays allocated but fd_ is already set, so memory() returns null
    // and error_ stops later appends.
    if (size_ > 0 && !write_file(0, memory_.get(), size_))
        return false;
    // The block is not needed any more: the whole point is to hold no more
    // than the bound in memory.
    memory_.reset();
    capacity_ = 0;
    return true;
}

bool Spool::append(const uint8_t* bytes, uint64_t count)
{
    if (error_ != 0)
        return false;
    if (count == 0)
        return true;
    // Exactly the bound still fits in memory. With a bound of 100000 and 90000 bytes held, adding
    // 20000 first moves the 90000 to the file, then writes the rest at offset 90000.
    if (fd_ < 0 && size_ + count > memory_bound_ && !move_to_file())
        return false;
    if (fd_ >= 0) {
        if (!write_file(size_, bytes, count))
            return false;
        size_ += count;
        return true;
    }
    if (size_ + count > capacity_) {
        uint64_t capacity = capacity_ ? capacity_ : FIRST_CAPACITY;
        while (capacity < size_ + count)
            capacity *= 2;
        // Capping cannot make the block too small, since size_ + count is within the bound here.
        // For 70000 bytes under a bound of 100000, 65536 doubles to 131072 and is cut to 100000.
        if (capacity > memory_bound_)
            capacity = memory_bound_;
        memory_.reset(static_cast<uint8_t*>(realloc_or_die(memory_.release(), capacity)));
        capacity_ = capacity;
    }
    std::memcpy(memory_.get() + size_, bytes, count);
    size_ += count;
    return true;
}

bool Spool::write_at(uint64_t offset, const uint8_t* bytes, uint64_t count)
{
    // Subtracting after the first test avoids the overflow that offset + count could have. With
    // size_ 100 and offset 90, a count of 20 is refused because only 10 bytes remain.
    if (offset > size_ || count > size_ - offset)
        return false;
    if (count == 0)
        return true;
    if (fd_ < 0) {
        std::memcpy(memory_.get() + offset, bytes, count);
        return true;
    }
    return write_file(offset, bytes, count);
}

bool Spool::read(uint64_t offset, uint8_t* out, uint64_t count) const
{
    if (offset > size_ || count > size_ - offset)
        return false;
    if (count == 0)
        return true;
    if (fd_ < 0) {
        std::memcpy(out, memory_.get() + offset, count);
        return true;
    }
    return read_all_at(fd_, out, count, offset);
}

int standard_input_as_file(int* fd)
{
    *fd = -1;
    struct stat status;
    if (fstat(STDIN_FILENO, &status) != 0)
        return errno;
    // A redirected regular file is the archive itself, read in place.
    if (S_ISREG(status.st_mode) && lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
        *fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        return *fd < 0 ? errno : 0;
    }
    const int copy = open_unlinked_temp_file();
    if (copy < 0)
        return errno;
    static constexpr std::size_t CHUNK = std::size_t{1} << 20;
    MallocPtr<uint8_t> buffer(static_cast<uint8_t*>(alloc_or_die(CHUNK)));
    for (;;) {
        const int64_t got = read_up_to(STDIN_FILENO, buffer.get(), CHUNK);
        if (got < 0 || (got > 0 && !write_all(copy, buffer.get(), static_cast<std::size_t>(got)))) {
            // Saved first, because close may change errno.
            const int error = errno;
            close(copy);
            return error;
        }
        // A chunk that is not full marks the end of input. Input of exactly 1 MiB takes a second
        // round, which gets 0 bytes and writes nothing.
        if (static_cast<std::size_t>(got) < CHUNK)
            break;
    }
    // Writing left the position at the end, while the caller expects the first byte next.
    if (lseek(copy, 0, SEEK_SET) != 0) {
        const int error = errno;
        close(copy);
        return error;
    }
    *fd = copy;
    return 0;
}
