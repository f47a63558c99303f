// The damaged archive as salvage reads it: a regular file read by offset,
// never written, never mapped (a bad sector must come back as a read error,
// not as a signal).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "util/rescue_file.h"

struct SalvageSource {
    Fd fd;
    uint64_t size = 0;
    std::string name;   // as given, for messages
    int error = 0;      // errno of the first failed read, 0 while none failed
    // Bytes read so far, by every reader on every thread: the work a
    // salvage of this file has done, whatever the file holds.
    mutable std::atomic<uint64_t> bytes_read{0};
    // read_source_cached's blocks of the file: one stays where the search
    // is while the other follows an entry's extent to what comes after it.
    struct CachedBlock {
        std::vector<uint8_t> bytes;
        uint64_t start = 0;
        uint64_t used = 0;  // when it last served a read
    };
    CachedBlock cache[2];
    uint64_t cache_clock = 0;
};

// Opens path for reading; false with *problem set (a sentence without the
// program name) when it cannot be opened or is no regular file. Something
// that is no regular file is not even opened: opening a device can have
// effects of its own.
bool open_salvage_source(const char* path, SalvageSource* source, std::string* problem);

// Reads exactly length bytes at offset; false when they are not all there
// (offset + length beyond the size taken at open) or a read fails, which
// records errno in source->error.
bool read_source(SalvageSource* source, uint64_t offset, uint8_t* out, uint64_t length);

// read_source for the many small reads of header checks (an entry header,
// its path, the end marker), served from two small blocks of the file kept
// in the source, so that a search meeting a candidate every hundred bytes
// does not pay a system call for each of its reads; a long path is read
// directly. For the walk's own thread only.
bool read_source_cached(SalvageSource* source, uint64_t offset, uint8_t* out, uint64_t length);

// read_source for a reader on another thread: the errno of a failed read
// goes to *error instead of source.error.
bool read_source_at(const SalvageSource& source, uint64_t offset, uint8_t* out, uint64_t length, int* error);

// The bytes that exist at offset, at most length: min(length, size - offset).
uint64_t bytes_at(const SalvageSource& source, uint64_t offset, uint64_t length);
