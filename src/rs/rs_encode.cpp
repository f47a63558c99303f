/*
 * Splits a payload into blocks of at most k = 255 - parity bytes and writes each block unchanged,
 * followed by its Reed-Solomon parity. Full blocks pass through the parity kernel up to RS_LANES
 * at a time; a shorter last block is encoded alone. For input that can be encoded, rs_encoded_size
 * gives the byte count rs_encode writes, so the output buffer can be sized first.
 */
#include <cstring>
#include <limits>

#include "rs/rs_internal.h"

int rs_parity_for_level(unsigned level)
{
    return level <= 4 ? static_cast<int>(8 * level) : -1;
}

uint64_t rs_encoded_size(uint64_t size, int parity)
{
    if (parity == 0)
        return size;
    if (!rs_parity_valid(parity) || size == 0)
        return 0;
    uint64_t k = RS_BLOCK_SIZE - parity;
    // Rounds up without forming size + k - 1, which could wrap. With 500 bytes and parity 32, k is
    // 223, so 3 blocks add 96 bytes.
    uint64_t blocks = size / k + (size % k != 0 ? 1 : 0);
    // blocks <= 2^64 / 223, so blocks * 32 cannot wrap; only the sum can.
    uint64_t extra = blocks * static_cast<uint64_t>(parity);
    if (extra > std::numeric_limits<uint64_t>::max() - size)
        return std::numeric_limits<uint64_t>::max();
    return size + extra;
}

int rs_encode_block(const uint8_t* data, int d, int parity, uint8_t* out)
{
    // A block never holds more than k = 255 - P data bytes, with or without
    // parity.
    if (!rs_parity_valid(parity) || d < 0 || d > RS_BLOCK_SIZE - parity)
        return -1;
    if (parity == 0) {
        if (d > 0)
            std::memmove(out, data, d);
        return 0;
    }
    uint8_t check[1][RS_MAX_PARITY];
    // Parity goes to a local buffer before out is written, so out may overlap data.
    rs_block_parity(rs_tables(), data, d, parity, check);
    if (d > 0)
        std::memmove(out, data, d);
    std::memcpy(out + d, check[0], parity);
    return 0;
}

uint64_t rs_encode(const uint8_t* payload, uint64_t size, int parity, uint8_t* out)
{
    if (!rs_parity_valid(parity))
        return 0;
    if (parity == 0) {
        if (size > 0)
            std::memmove(out, payload, size);
        return size;
    }
    // With nonzero parity, 0 stands for an empty payload as well as for a size whose encoding
    // overflows.
    if (size == 0 || rs_encoded_size(size, parity) == std::numeric_limits<uint64_t>::max())
        return 0;
    const RsTables& t = rs_tables();
    const RsParityTable& table = rs_parity_table(parity);
    RsParityKernel kernel = rs_kernel_for(t, parity);
    const int k = RS_BLOCK_SIZE - parity;
    const uint64_t full_blocks = size / static_cast<uint64_t>(k);
    const int rest = static_cast<int>(size % static_cast<uint64_t>(k));

    uint8_t check[RS_LANES][RS_MAX_PARITY];
    const uint8_t* in = payload;
    uint8_t* next = out;
    for (uint64_t done = 0; done < full_blocks;) {
        int lanes = full_blocks - done < RS_LANES ? static_cast<int>(full_blocks - done) : RS_LANES;
        if (done + lanes < full_blocks)
            rs_prefetch(in + lanes * k, static_cast<std::size_t>(RS_LANES) * k);
        // Payload blocks lie k bytes apart, and row b of check receives the parity of block b.
        kernel(table, in, k, lanes, k, 0, check);
        for (int b = 0; b < lanes; ++b) {
            std::memcpy(next, in, k);
            std::memcpy(next + k, check[b], parity);
            next += RS_BLOCK_SIZE;
            in += k;
        }
        done += lanes;
    }
    if (rest > 0) {
        // The k - rest zeros count towards the parity but are not stored: 500 bytes at parity 32
        // leave rest 54, fill 169 and 86 bytes written.
        kernel(table, in, 0, 1, rest, k - rest, check);
        std::memcpy(next, in, rest);
        std::memcpy(next + rest, check[0], parity);
        next += rest + parity;
    }
    return static_cast<uint64_t>(next - out);
}
