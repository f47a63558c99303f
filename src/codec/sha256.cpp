/*
 * Computes SHA-256 digests, in one call or piece by piece, over a block function passed in as a
 * pointer. Both routes share three steps: init_with loads the start state, update_with compresses
 * full blocks and keeps the remainder in the context, and final_with pads and writes the digest.
 * Final leaves the context used up, so it needs a new init before it can hash another message.
 */
#include "codec/sha256.h"

#include <algorithm>
#include <cstring>

#include "codec/sha256_internal.h"

namespace {

// Square roots of the first eight primes.
constexpr uint32_t SHA256_IV[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                   0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

void put_be32(uint8_t* dst, uint32_t value)
{
    dst[0] = static_cast<uint8_t>(value >> 24);
    dst[1] = static_cast<uint8_t>(value >> 16);
    dst[2] = static_cast<uint8_t>(value >> 8);
    dst[3] = static_cast<uint8_t>(value);
}

Sha256BlockFunction select_block_function()
{
    return sha256_have_shani() ? sha256_blocks_shani : sha256_blocks_portable;
}

}  // namespace

namespace {

void init_with(Sha256Context* ctx)
{
    std::memcpy(ctx->state, SHA256_IV, sizeof ctx->state);
    ctx->buffered = 0;
    ctx->bit_count = 0;
}

// Whole blocks are compressed straight from the input; only a partial block
// is copied into the block buffer.
void update_with(Sha256BlockFunction blocks, Sha256Context* ctx, const uint8_t* p, uint64_t length)
{
    if (ctx->buffered > 0) {
        // Between calls buffered stays below 64. With 60 bytes waiting and 10 arriving, 4 complete
        // the block and the other 6 become the new tail.
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(64 - ctx->buffered, length));
        std::memcpy(ctx->buffer + ctx->buffered, p, take);
        ctx->buffered += take;
        p += take;
        length -= take;
        if (ctx->buffered < 64)
            return;
        blocks(ctx->state, ctx->buffer, 1);
        ctx->bit_count += 512;
        ctx->buffered = 0;
    }
    const uint64_t whole = length / 64;
    if (whole > 0) {
        blocks(ctx->state, p, whole);
        ctx->bit_count += whole * 512;
    }
    const uint32_t tail = static_cast<uint32_t>(length % 64);
    if (tail > 0)
        std::memcpy(ctx->buffer, p + whole * 64, tail);
    ctx->buffered = tail;
}

void final_with(Sha256BlockFunction blocks, Sha256Context* ctx, uint8_t digest[32])
{
    // Taken before the 0x80 byte raises buffered, since padding must not count towards the message
    // length.
    const uint64_t total_bits = ctx->bit_count + uint64_t{ctx->buffered} * 8;
    ctx->buffer[ctx->buffered++] = 0x80;
    // The last 8 bytes of the final block hold the bit length. With 55 bytes waiting, the marker
    // makes 56 and everything fits in one block; with 56 it makes 57, so this block is zero-filled
    // and compressed and the length goes into a second one.
    if (ctx->buffered > 56) {
        std::memset(ctx->buffer + ctx->buffered, 0, 64 - ctx->buffered);
        blocks(ctx->state, ctx->buffer, 1);
        ctx->buffered = 0;
    }
    std::memset(ctx->buffer + ctx->buffered, 0, 56 - ctx->buffered);
    put_be32(ctx->buffer + 56, static_cast<uint32_t>(total_bits >> 32));
    put_be32(ctx->buffer + 60, static_cast<uint32_t>(total_bits));
    blocks(ctx->state, ctx->buffer, 1);

    for (int i = 0; i < 8; ++i)
        put_be32(digest + 4 * i, ctx->state[i]);
}

Sha256BlockFunction best_blocks()
{
    // A local static is initialised once even when threads race here, so the CPU choice is made a
    // single time.
    static const Sha256BlockFunction blocks = select_block_function();
    return blocks;
}

}  // namespace

void sha256_compute_with(Sha256BlockFunction blocks, const void* bytes, uint64_t length,
                         uint8_t digest[32])
{
    Sha256Context ctx;
    init_with(&ctx);
    update_with(blocks, &ctx, static_cast<const uint8_t*>(bytes), length);
    final_with(blocks, &ctx, digest);
}

void sha256_compute_portable(const void* bytes, uint64_t length, uint8_t digest[32])
{
    sha256_compute_with(sha256_blocks_portable, bytes, length, digest);
}

void sha256_compute_shani(const void* bytes, uint64_t length, uint8_t digest[32])
{
    sha256_compute_with(sha256_have_shani() ? sha256_blocks_shani : sha256_blocks_portable, bytes,
                        length, digest);
}

void sha256_compute(const void* bytes, uint64_t length, uint8_t digest[SHA256_DIGEST_SIZE])
{
    sha256_compute_with(best_blocks(), bytes, length, digest);
}

void sha256_init(Sha256Context* ctx)
{
    init_with(ctx);
}

void sha256_update(Sha256Context* ctx, const void* bytes, uint64_t length)
{
    // Skipping empty pieces keeps a null pointer away from memcpy, and leaves a partly filled
    // buffer as it is.
    if (length > 0)
        update_with(best_blocks(), ctx, static_cast<const uint8_t*>(bytes), length);
}

void sha256_final(Sha256Context* ctx, uint8_t digest[SHA256_DIGEST_SIZE])
{
    final_with(best_blocks(), ctx, digest);
}
