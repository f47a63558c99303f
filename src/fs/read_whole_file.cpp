// A whole file into memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <utility>

#include "fs/create.h"
#include "util/alloc.h"
#include "util/open_file.h"

namespace {

bool same_size_and_mtime(const struct stat& before, const struct stat& after)
{
    return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

}  // namespace

bool changed_while_read(int fd, const struct stat& before)
{
    struct stat after;
    return fstat(fd, &after) != 0 || !same_size_and_mtime(before, after);
}

int read_whole_file(const char* path, MallocPtr<uint8_t>* data, uint64_t* length, ReadStatus* seen,
                    uint64_t limit)
{
    data->reset();
    *length = 0;
    int fd = -1;
    struct stat before;
    if (int error = open_regular_file(path, O_RDONLY, &fd, &before, false); error != 0) {
        errno = error;
        return -1;
    }
    const uint64_t expected = before.st_size > 0 ? static_cast<uint64_t>(before.st_size) : 0;
    if (expected > limit) {
        close(fd);
        errno = EFBIG;
        return -1;
    }
    // Read into a block of the size the status gives, with a byte to
    // spare, so that the common case is one read and one that finds the
    // end; a file that grew meanwhile is read on into a block twice as big.
    uint64_t capacity = expected + 1;
    MallocPtr<uint8_t> block(static_cast<uint8_t*>(alloc_or_die(capacity)));
    uint64_t filled = 0;
    bool failed = false;
    int read_error = 0;
    for (;;) {
        if (filled == capacity) {
            if (capacity > std::numeric_limits<std::size_t>::max() / 2)
                die_out_of_memory();
            capacity *= 2;
            block.reset(static_cast<uint8_t*>(realloc_or_die(block.release(), capacity)));
        }
        const uint64_t room = std::min<uint64_t>(capacity - filled, uint64_t{1} << 30);
        const int64_t got = read_up_to(fd, block.get() + filled, static_cast<std::size_t>(room));
        if (got < 0) {
            failed = true;
            read_error = errno;
            break;
        }
        filled += static_cast<uint64_t>(got);
        if (static_cast<uint64_t>(got) < room)
            break;  // the end of the file
    }
    bool changed = changed_while_read(fd, before);
    close(fd);
    if (failed) {
        errno = read_error;
        return -1;
    }
    if (seen != nullptr) {
        seen->mode = static_cast<uint32_t>(before.st_mode & 07777);
        seen->mtime = static_cast<int64_t>(before.st_mtime);
        seen->changed = changed;
    }
    *data = std::move(block);
    *length = filled;
    return 0;
}
