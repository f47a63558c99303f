#include "codec/lz_stage.h"

#include <lzlib.h>

#include <cstdint>
#include <cstdlib>

#include "util/alloc.h"
#include "util/byte_buffer.h"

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

// One member for the whole blob: lzlib lowers any larger limit to its maximum.
constexpr unsigned long long LZ_MEMBER_SIZE_LIMIT = 0xFFFFFFFFFFFFFFFFull;
constexpr int LZ_IO_CHUNK = 65536;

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

// Feeds the whole input, finishes, and drains every output byte into out.
// Returns 0, -1 on any lzlib failure, or LZ_OUTPUT_TOO_LONG as soon as the
// output would exceed output_limit bytes (so a tiny hostile member cannot
// make us allocate without bound).
template <typename Stream>
int run_stream(Stream* stream, const LzCalls<Stream>& calls, const uint8_t* input,
                uint64_t input_length, uint64_t output_limit, ByteBuffer* out)
{
    uint8_t chunk[LZ_IO_CHUNK];
    bool too_long = false;
    auto keep = [&](int got) {
        if (static_cast<uint64_t>(got) > output_limit - out->length) {
            too_long = true;
            return false;
        }
        byte_buffer_append(out, chunk, static_cast<uint64_t>(got));
        return true;
    };
    auto failed = [&] { return too_long ? LZ_OUTPUT_TOO_LONG : -1; };
    uint64_t consumed = 0;
    while (consumed < input_length) {
        int room = calls.write_size(stream);
        if (room > 0) {
            uint64_t left = input_length - consumed;
            int size = left < static_cast<uint64_t>(room) ? static_cast<int>(left) : room;
            int written = calls.write(stream, input + consumed, size);
            if (written < 0)
                return failed();
            consumed += static_cast<uint64_t>(written);
            for (;;) {
                int got = calls.read(stream, chunk, LZ_IO_CHUNK);
                if (got < 0)
                    return failed();
                if (got == 0)
                    break;
                if (!keep(got))
                    return failed();
            }
        } else {
            // No room: the stream must give output before it takes more.
            int got = calls.read(stream, chunk, LZ_IO_CHUNK);
            if (got <= 0 || !keep(got))
                return failed();
        }
    }
    if (calls.finish(stream) < 0)
        return failed();
    for (;;) {
        int got = calls.read(stream, chunk, LZ_IO_CHUNK);
        if (got < 0)
            return failed();
        if (got > 0 && !keep(got))
            return failed();
        if (calls.finished(stream))
            return 0;
        if (got == 0)
            return failed();  // nothing more, yet not at the end: truncated or stuck
    }
}

// After a failed run the partial output is freed and nothing is handed
// back; after a good one the collected bytes are handed over (an empty
// result is still a real block).
int hand_over(int status, ByteBuffer* out, uint8_t** output, uint64_t* output_length)
{
    if (status != 0) {
        byte_buffer_free(out);
        return status;
    }
    if (out->data == nullptr)
        out->data = static_cast<uint8_t*>(alloc_or_die(1));
    *output = out->data;
    *output_length = out->length;
    return 0;
}

}  // namespace

int lz_compress_buffer(const uint8_t* input, uint64_t input_length, int level, uint8_t** output,
                       uint64_t* output_length)
{
    // Callers pass 1..9; anything outside the table must not index past it.
    if (level < 0 || level > 9)
        return -1;
    const LzLevelParams& params = LZ_LEVEL_PARAMS[level];
    LZ_Encoder* encoder =
        LZ_compress_open(params.dictionary_size, params.match_len_limit, LZ_MEMBER_SIZE_LIMIT);
    if (encoder == nullptr)
        return -1;
    static const LzCalls<LZ_Encoder> calls = {LZ_compress_write_size, LZ_compress_write,
                                              LZ_compress_read, LZ_compress_finish,
                                              LZ_compress_finished};
    ByteBuffer out;
    byte_buffer_init(&out);
    int status = run_stream(encoder, calls, input, input_length, UINT64_MAX, &out);
    LZ_compress_close(encoder);
    return hand_over(status != 0 ? -1 : 0, &out, output, output_length);
}

int lz_decompress_buffer(const uint8_t* input, uint64_t input_length, uint8_t** output,
                         uint64_t* output_length)
{
    return lz_decompress_buffer_limited(input, input_length, UINT64_MAX, output, output_length);
}

int lz_decompress_buffer_limited(const uint8_t* input, uint64_t input_length, uint64_t max_output,
                                 uint8_t** output, uint64_t* output_length)
{
    LZ_Decoder* decoder = LZ_decompress_open();
    if (decoder == nullptr)
        return -1;
    static const LzCalls<LZ_Decoder> calls = {LZ_decompress_write_size, LZ_decompress_write,
                                              LZ_decompress_read, LZ_decompress_finish,
                                              LZ_decompress_finished};
    ByteBuffer out;
    byte_buffer_init(&out);
    int status = run_stream(decoder, calls, input, input_length, max_output, &out);
    if (status == 0 && LZ_decompress_errno(decoder) != LZ_ok)
        status = -1;
    LZ_decompress_close(decoder);
    return hand_over(status, &out, output, output_length);
}
