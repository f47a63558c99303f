// The incremental digest: whole blocks go straight to the block function,
// the partial one waits in the buffer; padding as in the one-shot digest.
#include <cstring>

#include "codec/sha256.h"
#include "codec/sha256_internal.h"

namespace {

constexpr uint32_t IV[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                            0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

Sha256BlockFunction block_function()
{
    static const Sha256BlockFunction blocks =
        sha256_have_shani() ? sha256_blocks_shani : sha256_blocks_portable;
    return blocks;
}

}  // namespace

void sha256_stream_init(Sha256Stream* stream)
{
    std::memcpy(stream->state, IV, sizeof IV);
    stream->buffered = 0;
    stream->length = 0;
}

void sha256_stream_update(Sha256Stream* stream, const void* bytes, uint64_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // Counts message bytes, including those still in the buffer, so final needs no correction for
    // a partial block.
    stream->length += length;
    if (stream->buffered > 0) {
        const uint64_t room = 64 - stream->buffered;
        const uint64_t take = length < room ? length : room;
        std::memcpy(stream->buffer + stream->buffered, p, take);
        stream->buffered += static_cast<uint32_t>(take);
        p += take;
        length -= take;
        if (stream->buffered < 64)
            return;
        block_function()(stream->state, stream->buffer, 1);
        stream->buffered = 0;
    }
    const uint64_t whole = length / 64;
    if (whole > 0)
        block_function()(stream->state, p, whole);
    const uint64_t tail = length % 64;
    if (tail > 0)
        std::memcpy(stream->buffer, p + whole * 64, tail);
    stream->buffered = static_cast<uint32_t>(tail);
}

void sha256_stream_final(Sha256Stream* stream, uint8_t digest[SHA256_DIGEST_SIZE])
{
    const uint64_t bits = stream->length * 8;
    uint8_t pad[72] = {0x80};
    // Counts the 0x80 byte and the zeros, so that the 8 length bytes end exactly on a block
    // boundary. With 3 bytes waiting it is 53, and 3 + 53 + 8 = 64. With 56 waiting it is 64, and
    // 56 + 64 + 8 = 128; that is the largest case and fills all 72 bytes of pad.
    const uint32_t pad_length = stream->buffered < 56 ? 56 - stream->buffered : 120 - stream->buffered;
    // Writes the bit count most significant byte first, whatever the byte order of the machine.
    for (int i = 0; i < 8; ++i)
        pad[pad_length + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // The update below adds the padding to length as if it were message data, so the real byte
    // count is saved and put back.
    const uint64_t length = stream->length;
    // This completes the last block, so the buffer ends empty and state holds the finished digest
    // words.
    sha256_stream_update(stream, pad, pad_length + 8);
    stream->length = length;
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b)
            digest[4 * i + b] = static_cast<uint8_t>(stream->state[i] >> (24 - 8 * b));
}
