// The entry encoder for content of any size: read in pieces, coded window
// by window, written through a sink, with bounded memory.
//
// The stored bytes and the header fields are exactly those encode_entry
// gives for the same content held whole. Content longer than twice its
// level's dictionary size is compressed as members of that size, several
// at once; the compressed blob is spooled (in memory up to a bound, then in
// an unlinked temporary file) until it is known to be shorter than the
// content, and is otherwise dropped for the content itself, read again.
#pragma once

#include <cstdint>

#include "codec/encode_settings.h"
#include "codec/entry_codec.h"
#include "codec/stored_stream.h"

// Where the content comes from: all of it in memory, or a file descriptor
// read with pread from offset 0 up to its end (its position is not used).
struct EntrySource {
    const uint8_t* memory = nullptr;
    uint64_t size = 0;  // with memory
    int fd = -1;        // without memory
};

struct EntryStreamLimits {
    uint64_t memory = uint64_t{256} << 20;        // buffers and encoders held at once
    uint64_t spool_memory = uint64_t{64} << 20;  // compressed bytes kept in memory
};

// 0 on success with every field of *out but stored (null: the stored bytes
// went to the sink) and orig_size set; otherwise the status says which side
// failed, with the errno of a read, write or spool failure in *error.
StreamStatus encode_entry_stream(const EntrySource& source, const EncodeSettings& settings,
                                 const EntryStreamLimits& limits, const StoredSink& sink,
                                 EncodedEntry* out, int* error);

// Reads up to count bytes of fd at offset, repeating short reads until count
// or the end; false on an error (errno set).
bool pread_fully(int fd, uint64_t offset, uint8_t* out, uint64_t count, uint64_t* got);
