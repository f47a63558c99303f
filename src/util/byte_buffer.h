// Growable byte buffer. data owns its malloc block (null while empty), so
// the buffer releases it when it goes; a receiver takes the bytes over by
// moving data out (and then length).
//
// Growth: a capacity of 0 starts at 4096 and doubles until the bytes fit, so
// appending is amortised linear. Failed growth ends the process through
// die_out_of_memory().
#pragma once

#include <cstdint>

#include "util/alloc.h"

struct ByteBuffer {
    MallocPtr<uint8_t> data;
    uint64_t length = 0;
    uint64_t capacity = 0;
};

// Both empty the buffer, releasing its block at once (it is released in any
// case when the buffer goes).
void byte_buffer_init(ByteBuffer* buffer);
void byte_buffer_free(ByteBuffer* buffer);
void byte_buffer_append(ByteBuffer* buffer, const void* bytes, uint64_t count);
