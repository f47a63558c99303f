#include "codec/lz_stage.h"

#include <lzlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "util/alloc.h"
#include "util/byte_buffer.h"
#include "util/byte_order.h"
#include "util/memory_budget.h"
#include "util/spool.h"
#include "util/thread_pool.h"

namespace {

struct LzLevelParams {
    int dictionary_size;
    int match_len_limit;
};

// Indexed by compression level. These match length limits are this format's
// own, not lzip's per-level values. Row 0 (lzlib's fast-encoder pair) is
// never used: level 0 stores instead of compressing.
constexpr LzLevelParams LZ_LEVEL_PARAMS[10] = {
    {65535, 16},    {1 << 20, 16},  {3 << 19, 20},  {1 << 21, 24},  {3 << 20, 32},
    {1 << 22, 32},  {1 << 23, 32},  {1 << 24, 32},  {3 << 23, 32},  {1 << 25, 32},
};

// No limit of our own on a member: lzlib lowers any larger limit to its maximum.
constexpr unsigned long long LZ_MEMBER_SIZE_LIMIT = 0xFFFFFFFFFFFFFFFFull;
constexpr int LZ_IO_CHUNK = 65536;
// Header ("LZIP", version, coded dictionary size) and trailer (CRC-32, data
// size, member size) of a member.
constexpr uint64_t LZ_HEADER_SIZE = 6;
constexpr uint64_t LZ_TRAILER_SIZE = 20;
// Input read at a time when a blob is decoded piece by piece.
constexpr uint64_t LZ_STREAM_PIECE = uint64_t{1} << 20;

bool valid_level(int level) { return level >= 1 && level <= 9; }

// lzlib's encoder and decoder expose the same streaming calls under two
// prefixes; the adapter below drives either through this table.
template <typename Stream>
struct LzCalls {
    int (*write_size)(Stream*);
    int (*write)(Stream*, const uint8_t*, int);
    int (*read)(Stream*, uint8_t*, int);
    int (*finish)(Stream*);
    int (*finished)(Stream*);
};

const LzCalls<LZ_Encoder> ENCODER_CALLS = {LZ_compress_write_size, LZ_compress_write,
                                           LZ_compress_read, LZ_compress_finish,
                                           LZ_compress_finished};
const LzCalls<LZ_Decoder> DECODER_CALLS = {LZ_decompress_write_size, LZ_decompress_write,
                                           LZ_decompress_read, LZ_decompress_finish,
                                           LZ_decompress_finished};

// Takes every output piece; false stops the run as a failure.
using Keep = std::function<bool(const uint8_t*, int)>;

// Feeds input and drains what the stream produces meanwhile.
template <typename Stream>
bool feed(Stream* stream, const LzCalls<Stream>& calls, const uint8_t* input,
          uint64_t input_length, uint8_t* chunk, const Keep& keep)
{
    uint64_t consumed = 0;
    while (consumed < input_length) {
        int room = calls.write_size(stream);
        if (room > 0) {
            uint64_t left = input_length - consumed;
            int size = left < static_cast<uint64_t>(room) ? static_cast<int>(left) : room;
            int written = calls.write(stream, input + consumed, size);
            if (written < 0)
                return false;
            consumed += static_cast<uint64_t>(written);
            for (;;) {
                int got = calls.read(stream, chunk, LZ_IO_CHUNK);
                if (got < 0)
                    return false;
                if (got == 0)
                    break;
                if (!keep(chunk, got))
                    return false;
            }
        } else {
            // No room: the stream must give output before it takes more.
            int got = calls.read(stream, chunk, LZ_IO_CHUNK);
            if (got <= 0 || !keep(chunk, got))
                return false;
        }
    }
    return true;
}

// Ends the input and drains every remaining output byte.
template <typename Stream>
bool finish(Stream* stream, const LzCalls<Stream>& calls, uint8_t* chunk, const Keep& keep)
{
    if (calls.finish(stream) < 0)
        return false;
    for (;;) {
        int got = calls.read(stream, chunk, LZ_IO_CHUNK);
        if (got < 0)
            return false;
        if (got > 0 && !keep(chunk, got))
            return false;
        if (calls.finished(stream))
            return true;
        if (got == 0)
            return false;  // nothing more, yet not at the end: truncated or stuck
    }
}

// Memory of the encoders all threads keep between calls; an encoder that
// would take the total past a quarter of the memory budget is closed after
// its member instead (many threads at -9 could otherwise hold gigabytes).
std::atomic<uint64_t> kept_encoder_bytes{0};

bool keep_encoder(int level)
{
    const uint64_t bytes = lz_encoder_memory(level);
    uint64_t kept = kept_encoder_bytes.load();
    do {
        if (kept + bytes > memory_budget() / 4)
            return false;
    } while (!kept_encoder_bytes.compare_exchange_weak(kept, kept + bytes));
    return true;
}

// The calling thread's encoders (one per level) and decoder, kept between
// calls. An encoder is restarted only after a member it finished; one that
// failed is closed and opened afresh next time.
struct LzThreadState {
    LZ_Encoder* encoders[10] = {};
    bool counted[10] = {};  // kept, and so in kept_encoder_bytes
    LZ_Decoder* decoder = nullptr;
    std::vector<uint8_t> chunk = std::vector<uint8_t>(LZ_IO_CHUNK);

    LzThreadState() = default;
    LzThreadState(const LzThreadState&) = delete;
    LzThreadState& operator=(const LzThreadState&) = delete;
    ~LzThreadState()
    {
        for (int level = 0; level < 10; ++level)
            drop_encoder(level);
        drop_decoder();
    }

    void drop_encoder(int level)
    {
        if (encoders[level] != nullptr)
            LZ_compress_close(encoders[level]);
        encoders[level] = nullptr;
        if (counted[level])
            kept_encoder_bytes -= lz_encoder_memory(level);
        counted[level] = false;
    }

    // After a member: the encoder stays for the next one if the shared
    // allowance takes it.
    void done_with_encoder(int level, bool ok)
    {
        if (ok && (counted[level] || (counted[level] = keep_encoder(level))))
            return;
        drop_encoder(level);
    }

    void drop_decoder()
    {
        if (decoder != nullptr)
            LZ_decompress_close(decoder);
        decoder = nullptr;
    }

    LZ_Encoder* encoder_for(int level)
    {
        LZ_Encoder*& encoder = encoders[level];
        if (encoder != nullptr && LZ_compress_restart_member(encoder, LZ_MEMBER_SIZE_LIMIT) == 0)
            return encoder;
        drop_encoder(level);
        const LzLevelParams& params = LZ_LEVEL_PARAMS[level];
        encoder = LZ_compress_open(params.dictionary_size, params.match_len_limit,
                                   LZ_MEMBER_SIZE_LIMIT);
        if (encoder != nullptr && LZ_compress_errno(encoder) != LZ_ok)
            drop_encoder(level);
        return encoder;
    }

    LZ_Decoder* fresh_decoder()
    {
        if (decoder != nullptr && LZ_decompress_reset(decoder) == 0)
            return decoder;
        drop_decoder();
        decoder = LZ_decompress_open();
        if (decoder != nullptr && LZ_decompress_errno(decoder) != LZ_ok)
            drop_decoder();
        return decoder;
    }
};

LzThreadState& thread_state()
{
    thread_local LzThreadState state;
    return state;
}

struct LzMember {
    uint64_t offset;
    uint64_t size;
    uint64_t data_size;
};

// The members of a blob, found from its end: each trailer records its
// member's size, and every member must begin with an lzip header. False when
// the trailers do not lead exactly to the start of the blob (the blob is
// then decoded as one stream, which judges it the same way).
bool index_members(const LzBlobReader& read, uint64_t blob_size, std::vector<LzMember>* members)
{
    members->clear();
    uint64_t end = blob_size;
    while (end > 0) {
        uint8_t trailer[LZ_TRAILER_SIZE];
        if (end < LZ_HEADER_SIZE + LZ_TRAILER_SIZE || !read(end - LZ_TRAILER_SIZE, trailer, LZ_TRAILER_SIZE))
            return false;
        const uint64_t size = get_le64(trailer + 12);
        if (size < LZ_HEADER_SIZE + LZ_TRAILER_SIZE || size > end)
            return false;
        uint8_t header[LZ_HEADER_SIZE];
        if (!read(end - size, header, LZ_HEADER_SIZE) || std::memcmp(header, "LZIP", 4) != 0 ||
            header[4] != 1)
            return false;
        members->push_back({end - size, size, get_le64(trailer + 4)});
        end -= size;
    }
    std::reverse(members->begin(), members->end());
    return true;
}

// Decodes one whole member held in memory into exactly its data size bytes,
// straight into out (lzlib copies its output once, into its caller's
// buffer). produced, when given, is raised to the bytes of out written so
// far, at least every LZ_PROGRESS_STEP of them, and notified each time.
constexpr uint64_t LZ_PROGRESS_STEP = uint64_t{1} << 20;
// Set in such a count once the decode has ended, well or not.
constexpr uint64_t LZ_DECODE_ENDED = uint64_t{1} << 63;
// A decode given stop ends as a failure soon after stop is set.
bool decode_member_into(const uint8_t* member, uint64_t size, uint8_t* out, uint64_t data_size,
                        std::atomic<uint64_t>* produced_so_far = nullptr,
                        const std::atomic<bool>* stop = nullptr)
{
    LzThreadState& state = thread_state();
    LZ_Decoder* decoder = state.fresh_decoder();
    if (decoder == nullptr)
        return false;
    uint64_t consumed = 0, produced = 0, told = 0;
    bool finishing = false, ok = false;
    for (;;) {
        bool moved = false;
        if (consumed < size) {
            const int room = LZ_decompress_write_size(decoder);
            if (room > 0) {
                const int count = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(room), size - consumed));
                const int written = LZ_decompress_write(decoder, member + consumed, count);
                if (written < 0)
                    break;
                consumed += static_cast<uint64_t>(written);
                moved = written > 0;
            }
        } else if (!finishing) {
            if (LZ_decompress_finish(decoder) < 0)
                break;
            finishing = moved = true;
        }
        // Drained into out while it has room; past it, any byte is one too
        // many, and shows up in the scratch chunk.
        bool failed = false;
        for (;;) {
            const bool full = produced == data_size;
            const int want = full ? LZ_IO_CHUNK
                                  : static_cast<int>(std::min<uint64_t>(data_size - produced, uint64_t{1} << 30));
            const int got = LZ_decompress_read(decoder, full ? state.chunk.data() : out + produced, want);
            if (got < 0 || (got > 0 && full)) {
                failed = true;
                break;
            }
            if (got == 0)
                break;
            produced += static_cast<uint64_t>(got);
            moved = true;
        }
        if (failed)
            break;
        if (produced_so_far != nullptr && (produced - told >= LZ_PROGRESS_STEP || produced == data_size) &&
            produced > told) {
            told = produced;
            produced_so_far->store(produced, std::memory_order_release);
            produced_so_far->notify_all();
        }
        if (LZ_decompress_finished(decoder) == 1) {
            ok = LZ_decompress_errno(decoder) == LZ_ok && produced == data_size;
            break;
        }
        if (!moved)
            break;  // neither taking input nor giving output: truncated or stuck
        if (stop != nullptr && stop->load(std::memory_order_relaxed))
            break;
    }
    if (!ok)
        state.drop_decoder();
    return ok;
}

// Decodes the members [first, last) in parallel into out, back to back.
bool decode_members(const LzBlobReader& read, const uint8_t* blob, const std::vector<LzMember>& members,
                    std::size_t first, std::size_t last, uint8_t* out)
{
    std::vector<uint64_t> at(last - first + 1, 0);
    for (std::size_t i = first; i < last; ++i)
        at[i - first + 1] = at[i - first] + members[i].data_size;
    std::vector<char> ok(last - first, 0);
    parallel_for(last - first, [&](uint64_t i) {
        const LzMember& member = members[first + i];
        if (blob != nullptr) {
            ok[i] = decode_member_into(blob + member.offset, member.size, out + at[i], member.data_size);
            return;
        }
        MallocPtr<uint8_t> bytes(static_cast<uint8_t*>(alloc_or_die(member.size)));
        ok[i] = read(member.offset, bytes.get(), member.size) &&
                decode_member_into(bytes.get(), member.size, out + at[i], member.data_size);
    });
    return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
}

// One decoder over the whole blob, read in pieces; every output piece goes
// to keep.
bool decode_sequentially(const LzBlobReader& read, const uint8_t* blob, uint64_t blob_size,
                         const Keep& keep)
{
    LzThreadState& state = thread_state();
    LZ_Decoder* decoder = state.fresh_decoder();
    if (decoder == nullptr)
        return false;
    bool ok = true;
    if (blob != nullptr) {
        ok = feed(decoder, DECODER_CALLS, blob, blob_size, state.chunk.data(), keep);
    } else {
        std::vector<uint8_t> piece(std::min(blob_size, LZ_STREAM_PIECE));
        for (uint64_t at = 0; ok && at < blob_size; at += piece.size()) {
            const uint64_t count = std::min<uint64_t>(piece.size(), blob_size - at);
            ok = read(at, piece.data(), count) &&
                 feed(decoder, DECODER_CALLS, piece.data(), count, state.chunk.data(), keep);
        }
    }
    ok = ok && finish(decoder, DECODER_CALLS, state.chunk.data(), keep) &&
         LZ_decompress_errno(decoder) == LZ_ok;
    if (!ok)
        state.drop_decoder();
    return ok;
}

// After a failed run the partial output is freed and nothing is handed
// back; after a good one the collected bytes are handed over (an empty
// result is still a real block).
int hand_over(bool ok, ByteBuffer* out, MallocPtr<uint8_t>* output, uint64_t* output_length)
{
    if (!ok) {
        byte_buffer_free(out);
        return -1;
    }
    if (out->data == nullptr)
        out->data.reset(static_cast<uint8_t*>(alloc_or_die(1)));
    *output = std::move(out->data);
    *output_length = out->length;
    return 0;
}

LzBlobReader memory_reader(const uint8_t* blob, uint64_t blob_size)
{
    return [blob, blob_size](uint64_t offset, uint8_t* out, uint64_t count) {
        if (offset > blob_size || count > blob_size - offset)
            return false;
        std::memcpy(out, blob + offset, count);
        return true;
    };
}

// A member's content decoded by a task, with the buffers it is decoded from
// and into. Blocks stay where they were made (the task points at its own).
struct MemberBuffers {
    MallocPtr<uint8_t> content, input;
    uint64_t content_size = 0, input_size = 0;
};

struct MemberBlock {
    LzMember member{};
    MemberBuffers buffers;
    std::atomic<uint64_t> produced{0};  // content bytes so far, | LZ_DECODE_ENDED at the end
    bool ok = false;
    TaskHandle task;
    const std::atomic<bool>* stop = nullptr;  // set: the content is not wanted any more
    const uint8_t* input_at = nullptr;        // the member's bytes, when they are not in buffers.input
};
using MemberBlocks = std::deque<std::unique_ptr<MemberBlock>>;

// Buffers of at least these sizes, from spare ones when there are any.
MemberBuffers buffers_for(std::vector<MemberBuffers>* spare, uint64_t content_size, uint64_t input_size)
{
    MemberBuffers buffers;
    if (!spare->empty()) {
        buffers = std::move(spare->back());
        spare->pop_back();
    }
    if (buffers.content_size < content_size) {
        buffers.content.reset(static_cast<uint8_t*>(alloc_or_die(content_size > 0 ? content_size : 1)));
        buffers.content_size = content_size;
    }
    if (buffers.input_size < input_size) {
        buffers.input.reset(static_cast<uint8_t*>(alloc_or_die(input_size > 0 ? input_size : 1)));
        buffers.input_size = input_size;
    }
    return buffers;
}

// Starts the task that decodes the block's member: its bytes are read first
// when read is given, else they are in the input buffer already.
void start_member(MemberBlock* block, const LzBlobReader* read)
{
    block->task = start_task([block, read] {
        const LzMember& member = block->member;
        uint8_t* into = block->buffers.input.get();
        const uint8_t* bytes = block->input_at != nullptr ? block->input_at : into;
        block->ok = (read == nullptr || (*read)(member.offset, into, member.size)) &&
                    decode_member_into(bytes, member.size, block->buffers.content.get(), member.data_size,
                                       &block->produced, block->stop);
        // The sink may be waiting for more, which a failure never gives.
        block->produced.fetch_or(LZ_DECODE_ENDED, std::memory_order_release);
        block->produced.notify_all();
    });
}

// Member buffers that no later member will use, given back to the system
// on the threads: unmapping 16 MiB takes milliseconds, which the caller
// spends on the next member instead of adding them up after the last one.
// The destructor waits, so the memory is back before the decode returns.
struct BufferRelease {
    std::vector<TaskHandle> tasks;

    BufferRelease() = default;
    BufferRelease(const BufferRelease&) = delete;
    BufferRelease& operator=(const BufferRelease&) = delete;
    ~BufferRelease()
    {
        for (const TaskHandle& task : tasks)
            wait_task(task);
    }

    void take(std::vector<MemberBuffers>* spare)
    {
        for (MemberBuffers& buffers : *spare) {
            auto held = std::make_shared<MemberBuffers>(std::move(buffers));
            tasks.push_back(start_task([held]() mutable { held.reset(); }));
        }
        spare->clear();
    }
};

void drop_blocks(MemberBlocks* blocks)
{
    for (std::unique_ptr<MemberBlock>& block : *blocks)
        cancel_or_wait_task(block->task);
    blocks->clear();
}

// Hands the oldest block to sink, piece by piece as its task decodes it (or
// whole, decoded here, when no thread has started it), and keeps its
// buffers in spare; false when the member or the sink failed.
bool hand_oldest(MemberBlocks* blocks, std::vector<MemberBuffers>* spare, const LzContentSink& sink)
{
    MemberBlock& block = *blocks->front();
    const uint64_t size = block.member.data_size;
    uint64_t handed = 0;
    bool sink_ok = true;
    if (!try_run_task(block.task)) {
        for (;;) {
            const uint64_t seen = block.produced.load(std::memory_order_acquire);
            const uint64_t done = seen & ~LZ_DECODE_ENDED;
            if (done > handed) {
                sink_ok = sink(block.buffers.content.get() + handed, done - handed);
                handed = done;
                if (!sink_ok)
                    break;
                continue;
            }
            if ((seen & LZ_DECODE_ENDED) != 0)
                break;
            block.produced.wait(seen, std::memory_order_acquire);
        }
        wait_task(block.task);
    }
    if (sink_ok && block.ok && handed < size)
        sink_ok = sink(block.buffers.content.get() + handed, size - handed);
    const bool ok = sink_ok && block.ok;
    spare->push_back(std::move(block.buffers));
    blocks->pop_front();
    return ok;
}

}  // namespace

uint64_t lz_dictionary_size(int level)
{
    return valid_level(level) ? static_cast<uint64_t>(LZ_LEVEL_PARAMS[level].dictionary_size) : 0;
}

uint64_t lz_member_span(int level)
{
    return 2 * lz_dictionary_size(level);
}

uint64_t lz_member_count(uint64_t input_length, int level)
{
    const uint64_t span = lz_member_span(level);
    if (span == 0 || input_length <= span)
        return 1;
    return input_length / span + (input_length % span != 0 ? 1 : 0);
}

uint64_t lz_encoder_memory(int level)
{
    // Dictionary buffer, match-finder positions and hash table: about eleven
    // times the dictionary size, plus fixed state.
    return 12 * lz_dictionary_size(level) + (uint64_t{1} << 20);
}

bool lz_compress_member(const uint8_t* input, uint64_t input_length, int level, ByteBuffer* out,
                        void (*progress)(uint64_t bytes))
{
    if (!valid_level(level))
        return false;
    LzThreadState& state = thread_state();
    LZ_Encoder* encoder = state.encoder_for(level);
    if (encoder == nullptr)
        return false;
    // Input bytes compressed so far, counted from this member's start (an
    // encoder kept for reuse counts on from earlier members).
    const unsigned long long base = LZ_compress_total_in_size(encoder);
    uint64_t reported = 0;
    Keep keep = [out, encoder, progress, base, &reported](const uint8_t* bytes, int got) {
        byte_buffer_append(out, bytes, static_cast<uint64_t>(got));
        if (progress != nullptr) {
            const uint64_t done = LZ_compress_total_in_size(encoder) - base;
            if (done > reported) {
                progress(done - reported);
                reported = done;
            }
        }
        return true;
    };
    bool ok = feed(encoder, ENCODER_CALLS, input, input_length, state.chunk.data(), keep) &&
              finish(encoder, ENCODER_CALLS, state.chunk.data(), keep);
    if (ok && progress != nullptr && input_length > reported)
        progress(input_length - reported);
    state.done_with_encoder(level, ok);
    return ok;
}

int lz_compress_buffer(const uint8_t* input, uint64_t input_length, int level, MallocPtr<uint8_t>* output,
                       uint64_t* output_length)
{
    output->reset();
    *output_length = 0;
    // Callers pass 1..9; anything outside the table must not index past it.
    if (!valid_level(level))
        return -1;
    ByteBuffer out;
    byte_buffer_init(&out);
    const uint64_t count = lz_member_count(input_length, level);
    if (count == 1)
        return hand_over(lz_compress_member(input, input_length, level, &out), &out, output,
                         output_length);

    const uint64_t span = lz_member_span(level);
    std::vector<ByteBuffer> members(count);
    std::vector<char> ok(count, 0);
    parallel_for(count, [&](uint64_t i) {
        byte_buffer_init(&members[i]);
        const uint64_t at = i * span;
        ok[i] = lz_compress_member(input + at, std::min(span, input_length - at), level, &members[i]);
    });
    bool all = std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
    for (ByteBuffer& member : members) {
        if (all)
            byte_buffer_append(&out, member.data.get(), member.length);
        byte_buffer_free(&member);
    }
    return hand_over(all, &out, output, output_length);
}

int lz_decompress_buffer(const uint8_t* input, uint64_t input_length, MallocPtr<uint8_t>* output,
                         uint64_t* output_length)
{
    return lz_decompress_buffer_limited(input, input_length, UINT64_MAX, output, output_length);
}

int lz_decompress_buffer_limited(const uint8_t* input, uint64_t input_length, uint64_t max_output,
                                 MallocPtr<uint8_t>* output, uint64_t* output_length)
{
    output->reset();
    *output_length = 0;
    const LzBlobReader read = memory_reader(input, input_length);
    std::vector<LzMember> members;
    ByteBuffer out;
    byte_buffer_init(&out);
    if (index_members(read, input_length, &members) && members.size() > 1) {
        uint64_t total = 0;
        for (const LzMember& member : members) {
            if (member.data_size > max_output - total)
                return LZ_OUTPUT_TOO_LONG;
            total += member.data_size;
        }
        // The sizes are only what the trailers claim: the block is taken
        // without dying when it cannot be had, and a claim beyond the memory
        // budget is left to the single decoder, whose output grows only as
        // far as real data goes.
        MallocPtr<uint8_t> content(total <= memory_budget()
                                       ? static_cast<uint8_t*>(std::malloc(total ? total : 1))
                                       : nullptr);
        if (content) {
            if (!decode_members(read, input, members, 0, members.size(), content.get()))
                return -1;
            *output = std::move(content);
            *output_length = total;
            return 0;
        }
    }
    bool too_long = false;
    Keep keep = [&](const uint8_t* bytes, int got) {
        if (static_cast<uint64_t>(got) > max_output - out.length) {
            too_long = true;
            return false;
        }
        byte_buffer_append(&out, bytes, static_cast<uint64_t>(got));
        return true;
    };
    const bool ok = decode_sequentially(read, input, input_length, keep);
    if (!ok && too_long) {
        byte_buffer_free(&out);
        return LZ_OUTPUT_TOO_LONG;
    }
    return hand_over(ok, &out, output, output_length);
}

bool lz_decode_member_at(const LzBlobReader& read, uint64_t blob_size, uint64_t offset, uint64_t max_output,
                         const LzContentSink* sink, LzMemberFound* found)
{
    *found = LzMemberFound{};
    LzThreadState& state = thread_state();
    LZ_Decoder* decoder = state.fresh_decoder();
    if (decoder == nullptr)
        return false;
    uint64_t produced = 0;
    // Drains the output; true once the member's trailer has been read and
    // checked, false on an error; *more tells whether to go on feeding.
    auto drain = [&](bool* more) {
        *more = false;
        for (;;) {
            const int got = LZ_decompress_read(decoder, state.chunk.data(), LZ_IO_CHUNK);
            if (got < 0)
                return false;
            if (static_cast<uint64_t>(got) > max_output - produced)
                return false;
            produced += static_cast<uint64_t>(got);
            if (got > 0 && sink != nullptr && !(*sink)(state.chunk.data(), static_cast<uint64_t>(got)))
                return false;
            if (LZ_decompress_member_finished(decoder) == 1)
                return true;
            if (got == 0) {
                *more = true;
                return false;
            }
        }
    };
    std::vector<uint8_t> piece(LZ_IO_CHUNK);
    bool ok = false, more = true;
    uint64_t at = offset;
    while (more && at < blob_size) {
        const int room = LZ_decompress_write_size(decoder);
        const uint64_t count =
            std::min<uint64_t>({piece.size(), blob_size - at, static_cast<uint64_t>(std::max(room, 0))});
        if (count > 0) {
            if (!read(at, piece.data(), count) ||
                LZ_decompress_write(decoder, piece.data(), static_cast<int>(count)) != static_cast<int>(count))
                break;
            at += count;
        }
        ok = drain(&more);
        if (count == 0 && more)
            break;  // neither taking input nor giving output: stuck
    }
    if (!ok && more && at == blob_size && LZ_decompress_finish(decoder) == 0)
        ok = drain(&more);
    ok = ok && LZ_decompress_errno(decoder) == LZ_ok;
    if (ok) {
        found->member_size = LZ_decompress_member_position(decoder);
        found->data_size = LZ_decompress_data_position(decoder);
        ok = found->data_size == produced && found->member_size <= blob_size - offset;
    }
    state.drop_decoder();  // it may hold the start of what follows the member
    return ok;
}

struct LzEarlyState {
    uint64_t window = 0;
    uint64_t blob_size = 0;
    uint64_t max_output = 0;
    uint64_t longest_member = 0;  // gathered past it without an end: left to the rest
    uint64_t ahead = 0;         // content bytes of the blocks started
    bool stopped = false;       // no more members are started early
    uint64_t member_start = 0;  // blob offset of the member being gathered
    uint64_t told = 0;          // blob bytes taken so far
    // The blob in place, when its bytes stay where they are told: members
    // are decoded from there, and nothing is copied.
    const uint8_t* in_place = nullptr;
    // Otherwise the member being gathered, from its first byte, in the block
    // that becomes its input: each byte is copied once, into the memory that
    // the member's decode reads.
    MallocPtr<uint8_t> gathered;
    uint64_t gathered_size = 0;
    uint64_t scanned = 0;       // gathered bytes searched for a header after it
    MemberBlocks blocks;
    std::atomic<bool> dropped{false};  // the blocks still here are not wanted
    // The blob from the first byte no early member holds on (member_start,
    // once stopped).
    Spool rest;

    explicit LzEarlyState(uint64_t rest_memory) : rest(rest_memory) {}
    ~LzEarlyState()
    {
        // A blob found unsound leaves its early members unwanted: their
        // decodes stop rather than run to the end.
        dropped = true;
        drop_blocks(&blocks);
    }

    // The gathered member and the header after it fit in this, or the
    // member is left to the rest.
    uint64_t gather_limit() const { return longest_member + LZ_HEADER_SIZE; }
    // The member being gathered.
    const uint8_t* member_bytes() const { return in_place != nullptr ? in_place + member_start : gathered.get(); }
    uint8_t* gather_block()
    {
        if (!gathered)
            gathered.reset(static_cast<uint8_t*>(alloc_or_die(gather_limit())));
        return gathered.get();
    }
};

void LzEarlyDeleter::operator()(LzEarlyState* state) const
{
    delete state;
}

LzEarly lz_early_start(uint64_t window, int level, uint64_t blob_size, uint64_t max_output,
                       uint64_t rest_memory, const uint8_t* in_place)
{
    LzEarly early(new LzEarlyState(rest_memory));
    early->in_place = in_place;
    early->window = window;
    early->blob_size = blob_size;
    early->max_output = max_output;
    // A member of the level's span, with room for what incompressible data
    // adds; the members of our own encoder are never longer.
    const uint64_t span = lz_member_span(level);
    early->longest_member = std::min(window, span + span / 8 + (uint64_t{1} << 20));
    return early;
}

namespace {

// No more members start early: the bytes gathered so far, and all that
// follow, go to the rest.
void stop_early(LzEarlyState* early)
{
    early->stopped = true;
    if (early->in_place != nullptr)
        return;
    early->rest.append(early->gathered.get(), early->gathered_size);
    early->gathered.reset();
    early->gathered_size = 0;
}

// Starts the decode of the member that is the first size bytes gathered,
// whose trailer records data_size, and gathers on after it; false (nothing
// started) when its content would not fit in the window or would take the
// blob past max_output.
bool start_gathered_member(LzEarlyState* early, uint64_t size, uint64_t data_size)
{
    if (data_size > early->window - early->ahead || data_size > early->max_output - early->ahead)
        return false;
    auto block = std::make_unique<MemberBlock>();
    block->member = {early->member_start, size, data_size};
    block->stop = &early->dropped;
    const uint64_t after = early->gathered_size - size;
    MemberBuffers& buffers = block->buffers;
    early->gathered_size = after;
    if (early->in_place != nullptr) {
        block->input_at = early->member_bytes();
    } else {
        buffers.input = std::move(early->gathered);
        buffers.input_size = early->gather_limit();
        if (after > 0)
            std::memcpy(early->gather_block(), buffers.input.get() + size, after);
    }
    std::vector<MemberBuffers> none;
    MemberBuffers content = buffers_for(&none, data_size, 0);
    buffers.content = std::move(content.content);
    buffers.content_size = content.content_size;
    early->ahead += data_size;
    start_member(block.get(), nullptr);
    early->blocks.push_back(std::move(block));
    early->member_start += size;
    return true;
}

constexpr uint8_t LZ_MAGIC[5] = {'L', 'Z', 'I', 'P', 1};

// The first member header in [from, to), or null. memchr skips to each
// candidate first byte at vector speed: compressed bytes hold few of them.
const uint8_t* find_magic(const uint8_t* from, const uint8_t* to)
{
    while (to - from >= static_cast<std::ptrdiff_t>(sizeof LZ_MAGIC)) {
        const void* hit = std::memchr(from, LZ_MAGIC[0], static_cast<std::size_t>(to - from) - (sizeof LZ_MAGIC - 1));
        if (hit == nullptr)
            return nullptr;
        const uint8_t* at = static_cast<const uint8_t*>(hit);
        if (std::memcmp(at, LZ_MAGIC, sizeof LZ_MAGIC) == 0)
            return at;
        from = at + 1;
    }
    return nullptr;
}

// Starts the decode of every member whose end the gathered bytes show. The
// blob's last member ends where the blob does.
void start_gathered_members(LzEarlyState* early)
{
    bool stop = false;
    for (;;) {
        const uint8_t* at = early->member_bytes();
        const uint64_t size = early->gathered_size;
        // The next member's header, right after a trailer that records the
        // gathered member's size.
        const uint64_t from = std::max(early->scanned, LZ_HEADER_SIZE + LZ_TRAILER_SIZE);
        if (from + sizeof LZ_MAGIC > size)
            break;
        const uint8_t* hit = find_magic(at + from, at + size);
        if (hit == nullptr) {
            early->scanned = size - (sizeof LZ_MAGIC - 1);
            break;
        }
        const uint64_t next = static_cast<uint64_t>(hit - at);
        early->scanned = next + 1;
        if (get_le64(at + next - 8) != next || std::memcmp(at, LZ_MAGIC, sizeof LZ_MAGIC) != 0)
            continue;
        if (!start_gathered_member(early, next, get_le64(at + next - 16))) {
            stop = true;
            break;
        }
        early->scanned = 0;
    }
    const uint64_t size = early->gathered_size;
    if (!stop && early->told == early->blob_size && size > 0) {
        // The last member: all that is left, when it reads as one.
        const uint8_t* at = early->member_bytes();
        stop = size < LZ_HEADER_SIZE + LZ_TRAILER_SIZE || std::memcmp(at, LZ_MAGIC, sizeof LZ_MAGIC) != 0 ||
               get_le64(at + size - 8) != size || !start_gathered_member(early, size, get_le64(at + size - 16));
    }
    if (stop)
        stop_early(early);
}

}  // namespace

void lz_early_take(LzEarlyState* early, const uint8_t* bytes, uint64_t count)
{
    // Taken in parts, so that the bytes gathered after a member's end,
    // which move to the next member's block, are few.
    constexpr uint64_t PART = uint64_t{64} << 10;
    const uint64_t limit = early->gather_limit();
    while (!early->stopped && count > 0) {
        if (early->gathered_size >= limit) {
            stop_early(early);
            break;
        }
        const uint64_t part = std::min({count, PART, limit - early->gathered_size});
        if (early->in_place == nullptr)
            std::memcpy(early->gather_block() + early->gathered_size, bytes, part);
        early->gathered_size += part;
        bytes += part;
        count -= part;
        early->told += part;
        start_gathered_members(early);
    }
    if (count > 0) {
        early->told += count;
        if (early->in_place == nullptr)
            early->rest.append(bytes, count);
    }
}

bool lz_early_kept(const LzEarlyState* early)
{
    return early->rest.error() == 0;
}

uint64_t lz_early_held(const LzEarlyState* early)
{
    return early->member_start;
}

namespace {

// Hands blocks (members started already, the blob's first ones) to sink in
// order, then the members of the blob that read gives, blob_size bytes: the
// caller hashes and writes while the threads decode, with at most window
// bytes of content decoded ahead, however many members the blob has. Each
// member is decoded by a task into its own block, the oldest handed piece
// by piece as it is decoded; a handed block's buffers serve a later member,
// so that the memory is taken from the system once, not once per member.
// stop, when given, is set when the blocks are dropped unfinished.
// input_done, when given, is called once the members' input is read no
// more: every member has started and every decode has ended.
int stream_members(const LzBlobReader& read, uint64_t blob_size, uint64_t max_output, uint64_t window,
                   const LzContentSink& sink, MemberBlocks blocks, std::atomic<bool>* stop,
                   const std::function<void()>& input_done = {})
{
    std::vector<LzMember> members;
    uint64_t produced = 0;
    bool too_long = false;
    Keep keep = [&](const uint8_t* bytes, int got) {
        if (static_cast<uint64_t>(got) > max_output - produced) {
            too_long = true;
            return false;
        }
        produced += static_cast<uint64_t>(got);
        return sink(bytes, static_cast<uint64_t>(got));
    };
    auto failed = [&too_long] { return too_long ? LZ_OUTPUT_TOO_LONG : -1; };
    auto abandon = [&blocks, stop] {
        if (stop != nullptr)
            *stop = true;
        drop_blocks(&blocks);
    };
    std::vector<MemberBuffers> spare;
    BufferRelease release;
    bool reuse = true;  // buffers handed back may serve a member not started yet
    uint64_t ahead = 0;
    for (const std::unique_ptr<MemberBlock>& block : blocks)
        ahead += block->member.data_size;
    auto hand = [&]() {
        const uint64_t size = blocks.front()->member.data_size;
        const bool ok = hand_oldest(&blocks, &spare, sink);
        if (!reuse && thread_count() > 1)
            release.take(&spare);
        produced += size;
        ahead -= size;
        if (!ok)
            abandon();
        return ok;
    };
    if (!index_members(read, blob_size, &members) || (members.size() < 2 && blocks.empty())) {
        while (!blocks.empty()) {
            if (!hand())
                return -1;
        }
        return decode_sequentially(read, nullptr, blob_size, keep) ? 0 : failed();
    }
    uint64_t total = ahead;
    for (const LzMember& member : members) {
        if (member.data_size > max_output - total) {
            abandon();
            return LZ_OUTPUT_TOO_LONG;
        }
        total += member.data_size;
    }
    for (const LzMember& member : members) {
        if (member.data_size > window) {
            // One member larger than the window: streamed on its own, after
            // the blocks before it.
            while (!blocks.empty()) {
                if (!hand())
                    return -1;
            }
            auto part = [&](uint64_t offset, uint8_t* out, uint64_t count) {
                return offset <= member.size && count <= member.size - offset &&
                       read(member.offset + offset, out, count);
            };
            const uint64_t before = produced;
            if (!decode_sequentially(part, nullptr, member.size, keep) ||
                produced - before != member.data_size)
                return failed();
            continue;
        }
        while (!blocks.empty() && ahead + member.data_size > window) {
            if (!hand())
                return -1;
        }
        auto block = std::make_unique<MemberBlock>();
        block->member = member;
        block->buffers = buffers_for(&spare, member.data_size, member.size);
        ahead += member.data_size;
        start_member(block.get(), &read);
        blocks.push_back(std::move(block));
    }
    reuse = false;
    bool told = !input_done;  // input_done has been called, or there is none
    while (!blocks.empty()) {
        if (!hand())
            return -1;
        if (!told && std::all_of(blocks.begin(), blocks.end(), [](const auto& block) {
                return (block->produced.load(std::memory_order_acquire) & LZ_DECODE_ENDED) != 0;
            })) {
            input_done();
            told = true;
        }
    }
    return 0;
}

}  // namespace

int lz_decompress_stream(const LzBlobReader& read, uint64_t blob_size, uint64_t max_output,
                         uint64_t window, const LzContentSink& sink)
{
    return stream_members(read, blob_size, max_output, window, sink, MemberBlocks{}, nullptr);
}

int lz_early_finish(LzEarlyState* early, const LzContentSink& sink, const std::function<void()>& blob_done)
{
    if (!early->stopped)
        stop_early(early);  // the blob was not told to its end
    MemberBlocks blocks;
    blocks.swap(early->blocks);
    const Spool& rest = early->rest;
    LzBlobReader read = [&rest](uint64_t offset, uint8_t* out, uint64_t count) {
        return rest.read(offset, out, count);
    };
    uint64_t rest_size = rest.size();
    if (early->in_place != nullptr) {
        const uint8_t* from = early->member_bytes();
        rest_size = early->told - early->member_start;
        read = [from, rest_size](uint64_t offset, uint8_t* out, uint64_t count) {
            if (offset > rest_size || count > rest_size - offset)
                return false;
            std::memcpy(out, from + offset, count);
            return true;
        };
    }
    return stream_members(read, rest_size, early->max_output, early->window, sink, std::move(blocks),
                          &early->dropped, early->in_place != nullptr ? blob_done : std::function<void()>{});
}
