// A whole file into memory, read in 64 KiB pieces.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fs/create.h"
#include "util/alloc.h"
#include "util/byte_buffer.h"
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

int read_whole_file(const char* path, uint8_t** data, uint64_t* length, ReadStatus* seen)
{
    *data = nullptr;
    *length = 0;
    int fd = -1;
    struct stat before;
    if (open_regular_file(path, O_RDONLY, &fd, &before) != 0)
        return -1;
    ByteBuffer buffer;
    byte_buffer_init(&buffer);
    static constexpr std::size_t CHUNK = 65536;
    MallocPtr<uint8_t> chunk(static_cast<uint8_t*>(alloc_or_die(CHUNK)));
    bool failed = false;
    for (;;) {
        const int64_t got = read_up_to(fd, chunk.get(), CHUNK);
        if (got < 0) {
            failed = true;
            break;
        }
        byte_buffer_append(&buffer, chunk.get(), static_cast<uint64_t>(got));
        if (static_cast<std::size_t>(got) < CHUNK)
            break;
    }
    bool changed = changed_while_read(fd, before);
    close(fd);
    if (failed) {
        byte_buffer_free(&buffer);
        return -1;
    }
    if (seen != nullptr) {
        seen->mode = static_cast<uint32_t>(before.st_mode & 07777);
        seen->mtime = static_cast<int64_t>(before.st_mtime);
        seen->changed = changed;
    }
    // An empty file still gets a block, so that callers never see null.
    *data = buffer.data != nullptr ? buffer.data : static_cast<uint8_t*>(alloc_or_die(1));
    *length = buffer.length;
    return 0;
}
