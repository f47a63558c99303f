// A spool: bytes written once, in order, then read back at any offset.
//
// The bytes stay in memory up to a bound; past it they move to a temporary
// file in TMPDIR (default /tmp), created already unlinked (or unlinked at
// once where the file system cannot), so the file vanishes with the process
// whatever ends it, and a spool never writes beside an archive being read.
// Failures (a full or missing TMPDIR, a read error) are reported by the
// return values with the errno kept in error(); nothing here prints.
#pragma once

#include <cstdint>

#include "util/alloc.h"

class Spool {
public:
    explicit Spool(uint64_t memory_bound) : memory_bound_(memory_bound) {}
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Appends count bytes; false (error() set) when they cannot be kept.
    bool append(const uint8_t* bytes, uint64_t count);

    // Copies count bytes from offset; false when they were never written or
    // the file cannot be read.
    bool read(uint64_t offset, uint8_t* out, uint64_t count) const;

    // All the bytes, while they are in memory; null once they are in a file
    // (or before anything was written).
    const uint8_t* memory() const { return fd_ < 0 ? memory_.get() : nullptr; }
    uint8_t* mutable_memory() { return fd_ < 0 ? memory_.get() : nullptr; }

    // Overwrites count bytes already written, at offset.
    bool write_at(uint64_t offset, const uint8_t* bytes, uint64_t count);

    uint64_t size() const { return size_; }
    bool in_file() const { return fd_ >= 0; }
    int error() const { return error_; }

    // Empties the spool for reuse; its memory block is kept.
    void clear();

private:
    bool move_to_file();
    bool write_file(uint64_t offset, const uint8_t* bytes, uint64_t count);

    uint64_t memory_bound_;
    MallocPtr<uint8_t> memory_;
    uint64_t capacity_ = 0;
    uint64_t size_ = 0;
    int fd_ = -1;
    int error_ = 0;
};

// Opens a new unlinked temporary file for reading and writing in TMPDIR (or
// /tmp); -1 with errno set on failure.
int open_unlinked_temp_file();

// Standard input as a regular file that can be read at any offset, its
// first byte at offset 0: standard input itself when it is a regular file
// read from its start, else a new unlinked temporary file (as above) into
// which all of standard input has been copied, in one pass, to its end.
// 0 with *fd (close-on-exec), or an errno value.
int standard_input_as_file(int* fd);
