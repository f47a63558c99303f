// The damaged archive as salvage reads it: a regular file read by offset,
// never written, never mapped (a bad sector must come back as a read error,
// not as a signal).
#pragma once

#include <cstdint>
#include <string>

struct SalvageSource {
    int fd = -1;
    uint64_t size = 0;
    std::string name;   // as given, for messages
    int error = 0;      // errno of the first failed read, 0 while none failed

    SalvageSource() = default;
    SalvageSource(const SalvageSource&) = delete;
    SalvageSource& operator=(const SalvageSource&) = delete;
    ~SalvageSource();
};

// Opens path for reading. Returns false with nothing open for a path that
// cannot be opened (*error the errno; EISDIR for a directory) and for a FIFO,
// socket or device (*error 0: not a regular file), without blocking on a FIFO.
bool open_salvage_source(const char* path, SalvageSource* source, int* error);

// Reads exactly length bytes at offset; false when they are not all there
// (offset + length beyond the size taken at open) or a read fails, which
// records errno in source->error.
bool read_source(SalvageSource* source, uint64_t offset, uint8_t* out, uint64_t length);

// The bytes that exist at offset, at most length: min(length, size - offset).
uint64_t bytes_at(const SalvageSource& source, uint64_t offset, uint64_t length);
