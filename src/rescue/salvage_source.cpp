/*
 * Reads a regular file by offset, with the size taken at open as the bound for later reads.
 * read_source_at does the reading and hands its error to the caller; read_source also keeps the
 * first error in the source, where it stays. read_source_cached serves small reads that lie close
 * together from one block, refilled through read_source.
 */
#include "rescue/salvage_source.h"

#include <cerrno>
#include <cstring>

bool open_salvage_source(const char* path, SalvageSource* source, std::string* problem)
{
    if (exists_but_not_regular(path)) {
        *problem = std::string(path) + " is not a regular file";
        return false;
    }
    if (open_regular(path, &source->fd, &source->size, problem) != OpenOutcome::ok)
        return false;
    source->name = path;
    source->error = 0;
    return true;
}

bool read_source_at(const SalvageSource& source, uint64_t offset, uint8_t* out, uint64_t length, int* error)
{
    *error = 0;
    // Compared by subtraction, so that offset + length cannot overflow. A range past the end fails
    // with *error still 0, so read_source records no error for it.
    if (offset > source.size || length > source.size - offset)
        return false;
    const int64_t got = read_at(source.fd.get(), out, length, offset);
    if (got > 0)
        source.bytes_read.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    if (got == static_cast<int64_t>(length))
        return true;
    // A file that shrank under us reads short: that is a failed read too.
    *error = got < 0 ? errno : EIO;
    return false;
}

bool read_source(SalvageSource* source, uint64_t offset, uint8_t* out, uint64_t length)
{
    int error = 0;
    if (read_source_at(*source, offset, out, length, &error))
        return true;
    if (source->error == 0)
        source->error = error;
    return false;
}

bool read_source_cached(SalvageSource* source, uint64_t offset, uint8_t* out, uint64_t length)
{
    // Twice the largest header and path, so that a refill at a header's
    // offset serves the reads near it too.
    constexpr uint64_t BLOCK = uint64_t{1} << 17;
    if (length > BLOCK)
        return read_source(source, offset, out, length);
    // With 131072 bytes cached from offset 1000, a read of 100 at 131000 is served, as 1072 bytes
    // remain there; one of 2000 refills from 131000.
    if (offset < source->cache_start || offset - source->cache_start > source->cache.size() ||
        length > source->cache.size() - (offset - source->cache_start)) {
        const uint64_t count = bytes_at(*source, offset, BLOCK);
        if (count < length)
            return read_source(source, offset, out, length);  // fails as it must
        source->cache.resize(count);
        source->cache_start = offset;
        // The cache already claims the new range here, so a failed refill must empty it, or later
        // calls would copy bytes that were never read.
        if (!read_source(source, offset, source->cache.data(), count)) {
            source->cache.clear();
            return false;
        }
    }
    if (length > 0)
        std::memcpy(out, source->cache.data() + (offset - source->cache_start), length);
    return true;
}

uint64_t bytes_at(const SalvageSource& source, uint64_t offset, uint64_t length)
{
    if (offset >= source.size)
        return 0;
    const uint64_t left = source.size - offset;
    return length < left ? length : left;
}
