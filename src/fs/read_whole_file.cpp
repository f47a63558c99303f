// A whole file into memory, read in 64 KiB pieces.
#include <cstdio>
#include <cstdlib>

#include "fs/create.h"
#include "util/alloc.h"
#include "util/byte_buffer.h"
#include "util/file_handle.h"

int read_whole_file(const char* path, uint8_t** data, uint64_t* length)
{
    *data = nullptr;
    *length = 0;
    FileHandle file(std::fopen(path, "rb"));
    if (!file)
        return -1;
    ByteBuffer buffer;
    byte_buffer_init(&buffer);
    static constexpr std::size_t CHUNK = 65536;
    MallocPtr<uint8_t> chunk(static_cast<uint8_t*>(alloc_or_die(CHUNK)));
    for (;;) {
        std::size_t got = std::fread(chunk.get(), 1, CHUNK, file.get());
        if (got > 0)
            byte_buffer_append(&buffer, chunk.get(), got);
        if (got < CHUNK)
            break;
    }
    if (std::ferror(file.get())) {
        byte_buffer_free(&buffer);
        return -1;
    }
    // An empty file still gets a block, so that callers never see null.
    *data = buffer.data != nullptr ? buffer.data : static_cast<uint8_t*>(alloc_or_die(1));
    *length = buffer.length;
    return 0;
}
