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
#include <functional>

#include "codec/encode_settings.h"
#include "codec/entry_codec.h"
#include "codec/stored_stream.h"

// Where the content comes from: all of it in memory, or a file descriptor
// read from offset 0 up to its end, one reader at a time.
struct EntrySource {
    const uint8_t* memory = nullptr;
    uint64_t size = 0;  // with memory
    int fd = -1;        // without memory
};

struct EntryStreamLimits {
    uint64_t memory = uint64_t{256} << 20;        // buffers and encoders held at once
    uint64_t spool_memory = uint64_t{16} << 20;  // compressed bytes kept in memory
    // Largest entry (stored and restored) the decoder may hold whole when it
    // has to look beyond the plain route; larger ones are searched spooled.
    uint64_t whole_entry = uint64_t{32} << 20;
};

// 0 on success with every field of *out but stored (null: the stored bytes
// went to the sink) and orig_size set; otherwise the status says which side
// failed, with the errno of a read, write or spool failure in *error.
StreamStatus encode_entry_stream(const EntrySource& source, const EncodeSettings& settings,
                                 const EntryStreamLimits& limits, const StoredSink& sink,
                                 EncodedEntry* out, int* error);

// Reads up to count bytes of fd from offset on (its position moves along,
// as for any reader of the file), repeating short reads until count or the
// end; false on an error (errno set).
bool read_fully_at(int fd, uint64_t offset, uint8_t* out, uint64_t count, uint64_t* got);

// Reads count bytes of an entry's stored data, at offset from its start;
// false when they cannot all be read (errno set: EIO for a short file).
using StoredRead = std::function<bool(uint64_t offset, uint8_t* out, uint64_t count)>;

// Where decoded content goes: write takes the next bytes in order; restart
// forgets everything written so far (the decode starts over). Both null: the
// content is only verified.
//
// With params.keep_blob the verified blob takes the content's place, as for
// decode_entry: write and restart are never called; blob is called once,
// on the calling thread, after the content checked out and before ok is
// returned, with a reader of the blob's params.blob_size bytes that is valid
// during the call. A false return is kept as the sink's failure.
struct ContentSink {
    std::function<bool(const uint8_t* bytes, uint64_t count)> write;
    std::function<bool()> restart;
    std::function<bool(const BlobRead& read)> blob;
};

// too_long: the blob passed its CRC-16 but holds more content than the
// header's orig_size (decode_entry's DECODE_TOO_LONG).
enum class DecodeStatus { ok, corrupt, too_long, read_failed };

struct StreamDecoded {
    uint64_t length = 0;        // content bytes restored
    int32_t rs_corrected = 0;
    int32_t bch_corrected = 0;
    int sink_error = 0;         // errno of the first failed write, restart or blob, else 0
    int read_error = 0;         // errno of a failed read of the stored data
};

// decode_entry over stored data read piece by piece: the same verdict, the
// same counts and the same CRC-16 line (left in *report), with the content
// handed to the sink instead of returned. Reed-Solomon and BCH run window by
// window, the blob is spooled (the members that are decoded as soon as
// their bytes are corrected keep theirs instead), its CRC-16 is checked
// before any content reaches the sink, and the members are decoded several
// at once. When that
// plain route does not give verified content, the entry is decoded again,
// candidate search included, to exactly decode_entry's verdict: whole in
// memory when it is small (limits.whole_entry), else over the spooled blob,
// which always has its 16 candidates however large the blob.
// A sink that fails does not stop the decode: its errno is kept and nothing
// more is written, so that the caller still learns whether the data was
// sound. read_failed: the stored data could not be read.
DecodeStatus decode_entry_stream(const StoredRead& read, uint64_t stored_size,
                                 const EntryCodingParams& params, const EntryStreamLimits& limits,
                                 const ContentSink& sink, StreamDecoded* out, Crc16Report* report);
