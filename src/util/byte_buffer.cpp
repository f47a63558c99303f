/*
 * Appends bytes to one contiguous block, which may move as it grows, so pointers into it last only
 * until the next append.
 */
#include "util/byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/alloc.h"

void byte_buffer_init(ByteBuffer* buffer)
{
    buffer->data.reset();
    buffer->length = 0;
    buffer->capacity = 0;
}

void byte_buffer_free(ByteBuffer* buffer)
{
    byte_buffer_init(buffer);
}

void byte_buffer_append(ByteBuffer* buffer, const void* bytes, uint64_t count)
{
    if (count == 0)
        return;
    if (count > std::numeric_limits<uint64_t>::max() - buffer->length)
        die_out_of_memory();
    uint64_t needed = buffer->length + count;
    if (needed > buffer->capacity) {
        uint64_t capacity = buffer->capacity ? buffer->capacity : 4096;
        while (capacity < needed) {
            if (capacity > std::numeric_limits<uint64_t>::max() / 2)
                die_out_of_memory();
            // Appending 5000 bytes to an empty buffer goes from 4096 to 8192.
            capacity *= 2;
        }
        if (capacity > std::numeric_limits<std::size_t>::max())
            die_out_of_memory();
        // Ownership is released first because realloc frees or reuses the old block itself; reset
        // would otherwise free it a second time.
        buffer->data.reset(static_cast<uint8_t*>(realloc_or_die(buffer->data.release(), capacity)));
        buffer->capacity = capacity;
    }
    std::memcpy(buffer->data.get() + buffer->length, bytes, count);
    buffer->length = needed;
}
