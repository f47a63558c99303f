// Growable byte buffer. data is a malloc block (or null while empty); a
// receiver that takes data over frees it with std::free.
//
// Growth: a capacity of 0 starts at 4096 and doubles until the bytes fit, so
// appending is amortised linear. Failed growth ends the process through
// die_out_of_memory().
#pragma once

#include <cstdint>

struct ByteBuffer {
    uint8_t* data = nullptr;
    uint64_t length = 0;
    uint64_t capacity = 0;
};

void byte_buffer_init(ByteBuffer* buffer);
void byte_buffer_free(ByteBuffer* buffer);
void byte_buffer_append(ByteBuffer* buffer, const void* bytes, uint64_t count);
