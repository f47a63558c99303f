/*
 * Reads the archive by offset, with the size taken at open as the bound of every read. Plain and
 * cached reads both end in read_source_at, which changes nothing in the source but the atomic byte
 * count; the layers above it record the errno in the source and refill its two cached blocks
 * without any locking, so they belong to one thread.
 */
#include "rescue/salvage/salvage_source.h"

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
    // Subtracting avoids an overflow of offset + length. With size 100, offset 90 and length 20,
    // 20 > 10 fails the read, and *error stays 0: a range past the end is no I/O error.
    if (offset > source.size || length > source.size - offset)
        return false;
    const int64_t got = read_up_to_at(source.fd.get(), out, length, offset);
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
    // A few headers with their paths; a miss costs no more than a copy of
    // that much from the page cache.
    constexpr uint64_t BLOCK = uint64_t{16} << 10;
    if (length > BLOCK / 2)
        return read_source(source, offset, out, length);
    SalvageSource::CachedBlock* hit = nullptr;
    for (SalvageSource::CachedBlock& block : source->cache) {
        if (offset >= block.start && offset - block.start <= block.bytes.size() &&
            length <= block.bytes.size() - (offset - block.start))
            hit = &block;
    }
    if (hit == nullptr) {
        const uint64_t count = bytes_at(*source, offset, BLOCK);
        if (count < length)
            return read_source(source, offset, out, length);  // fails as it must
        // The less recently used block gives way, the first one on a tie, as when neither has
        // served a read.
        hit = source->cache[0].used <= source->cache[1].used ? &source->cache[0] : &source->cache[1];
        hit->bytes.resize(count);
        hit->start = offset;
        if (!read_source(source, offset, hit->bytes.data(), count)) {
            // The block already carries its new start and size; left so, a later hit would hand
            // out bytes that were never read.
            hit->bytes.clear();
            return false;
        }
    }
    hit->used = ++source->cache_clock;
    if (length > 0)
        std::memcpy(out, hit->bytes.data() + (offset - hit->start), length);
    return true;
}

uint64_t bytes_at(const SalvageSource& source, uint64_t offset, uint64_t length)
{
    if (offset >= source.size)
        return 0;
    const uint64_t left = source.size - offset;
    return length < left ? length : left;
}
