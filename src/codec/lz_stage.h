// lzip compression over lzlib's streaming interface.
//
// A blob is a sequence of independent standard lzip members. An input no
// longer than twice its level's dictionary size is one member; a longer one
// is cut into members of twice the dictionary size each (the last holds the
// rest), which are compressed in parallel, so that the blob is the same
// bytes whatever the thread count. Every lzip decoder reads such a
// concatenation as one stream. Decompression decodes the members of a blob
// in parallel when its trailers split it exactly into members, and runs one
// decoder across the whole blob otherwise; the verdict is the same.
//
// Each thread keeps its encoder (per level) and its decoder for the next
// call: a member restarted on a used encoder is byte for byte what a fresh
// encoder makes, without mapping and faulting in the encoder's memory again.
// The encoders kept by all threads together stay within a quarter of the
// memory budget; past it an encoder is closed after its member.
//
// The buffer functions return 0 with *output owning the result (never null,
// even when empty) and its length, or -1 with *output empty. Levels 1..9
// only; level 0 never reaches this stage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "util/alloc.h"
#include "util/byte_buffer.h"

// Dictionary size of a level (1..9), 0 for any other level.
uint64_t lz_dictionary_size(int level);

// Input bytes per member at this level: twice the dictionary size.
uint64_t lz_member_span(int level);

// Number of members an input of this length gets at this level.
uint64_t lz_member_count(uint64_t input_length, int level);

// Upper bound of the memory one encoder of the level occupies.
uint64_t lz_encoder_memory(int level);

// Appends one lzip member of the input to out; false on an lzlib failure
// (out then holds a partial member the caller discards). progress, when
// given, is told the input bytes compressed as they are, from the thread
// that compresses: input_length in all once the member is whole.
bool lz_compress_member(const uint8_t* input, uint64_t input_length, int level, ByteBuffer* out,
                        void (*progress)(uint64_t bytes) = nullptr);

int lz_compress_buffer(const uint8_t* input, uint64_t input_length, int level,
                       MallocPtr<uint8_t>* output, uint64_t* output_length);
int lz_decompress_buffer(const uint8_t* input, uint64_t input_length,
                         MallocPtr<uint8_t>* output, uint64_t* output_length);

// As lz_decompress_buffer, but fails with LZ_OUTPUT_TOO_LONG (*output
// empty) as soon as the output would exceed max_output bytes: a reader that
// knows how long the content must be never lets a small member expand
// without bound, and learns that the member holds more than it should.
constexpr int LZ_OUTPUT_TOO_LONG = -2;
int lz_decompress_buffer_limited(const uint8_t* input, uint64_t input_length, uint64_t max_output,
                                 MallocPtr<uint8_t>* output, uint64_t* output_length);

// Reads count bytes of the blob at offset; false when they cannot be had.
using LzBlobReader = std::function<bool(uint64_t offset, uint8_t* out, uint64_t count)>;
// Takes the next decompressed bytes, in order; false stops the decode.
using LzContentSink = std::function<bool(const uint8_t* bytes, uint64_t count)>;

// One lzip member read piece by piece from offset on, up to blob_size,
// decoded until lzlib has checked its trailer (the CRC-32 of its data, its
// data size and its member size): true with its member and data sizes,
// the content handed to sink (may be null: only checked) as it comes, so
// that a sink keeping it must forget what it got when false is returned.
// False when the bytes there are no sound member, when it would hold more
// than max_output bytes, or when the reader or the sink fails.
struct LzMemberFound {
    uint64_t member_size = 0;
    uint64_t data_size = 0;
};
bool lz_decode_member_at(const LzBlobReader& read, uint64_t blob_size, uint64_t offset, uint64_t max_output,
                         const LzContentSink* sink, LzMemberFound* found);

// Decompresses a blob that is read piece by piece and hands the content to
// sink in order, holding at most window bytes of content at a time (a
// single member larger than that is streamed in 64 KiB pieces instead).
// The members are decoded on the thread pool while the caller hands the
// ones before them to sink, the oldest piece by piece as it is decoded;
// sink is only ever called on the calling thread, and may have been handed
// part of a member that then fails. read may be called from any thread. 0 on success; LZ_OUTPUT_TOO_LONG on content longer than
// max_output; -1 on corrupt data, or when the reader or the sink fails.
int lz_decompress_stream(const LzBlobReader& read, uint64_t blob_size, uint64_t max_output,
                         uint64_t window, const LzContentSink& sink);

// The same decode of a blob of blob_size bytes, its members started while
// the blob is still being produced: the blob's bytes are told in order
// (lz_early_take), before the blob is known to be sound, and every member
// whose end shows (the next member's header right after a trailer that
// records the member's size, or the blob's end right after it) is decoded
// on the thread pool at once, within window bytes of content and
// max_output bytes in all. From the first member that cannot start so (one
// longer than one of the level's span could be, with what incompressible
// data adds, or one past those bounds) the blob is kept in a spool (in
// memory up to rest_memory, then in a temporary file) and decoded by
// lz_early_finish as lz_decompress_stream would. lz_early_finish hands the
// content to sink with lz_decompress_stream's statuses; nothing decoded
// early reaches anyone before it is called. Taking bytes is not
// thread-safe; calls must follow one another.
struct LzEarlyState;
struct LzEarlyDeleter {
    void operator()(LzEarlyState* state) const;
};
using LzEarly = std::unique_ptr<LzEarlyState, LzEarlyDeleter>;
//
// in_place, when given, is the blob itself, filled in order: the bytes told
// are the next ones there, and stay as they are until lz_early_finish
// returns or the state is dropped. Members are then decoded from there,
// and nothing is copied or spooled.
LzEarly lz_early_start(uint64_t window, int level, uint64_t blob_size, uint64_t max_output,
                       uint64_t rest_memory, const uint8_t* in_place = nullptr);
// The next count bytes of the blob (copied, unless in place: they need not
// outlive the call).
void lz_early_take(LzEarlyState* early, const uint8_t* bytes, uint64_t count);
// False when the spool could not keep the bytes told to it (its file could
// not be made or written): the blob cannot be decoded from here.
bool lz_early_kept(const LzEarlyState* early);
// Bytes of the blob, from its start, in members started early.
uint64_t lz_early_held(const LzEarlyState* early);
// blob_done, when given, is called at most once, on the calling thread,
// once the blob in place is read no more (every member is decoded) while
// content is still being handed on, so that the caller may release it then.
int lz_early_finish(LzEarlyState* early, const LzContentSink& sink, const std::function<void()>& blob_done = {});
