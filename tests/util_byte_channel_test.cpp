// The channel between a pushing and a pulling thread: bytes arrive whole and
// in order whatever the piece sizes on either side, a push returns only once
// its piece is taken (its buffer is then free), and either side giving up
// never leaves the other waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "util/byte_channel.h"

namespace {

TEST(ByteChannel, BytesArriveInOrderAndEachPushWaitsForItsPiece)
{
    std::vector<uint8_t> sent;
    for (uint32_t i = 0; i < 300000; ++i)
        sent.push_back(static_cast<uint8_t>(i * 2654435761u >> 24));
    ByteChannel channel;
    std::thread pusher([&] {
        std::vector<uint8_t> buffer;
        uint64_t at = 0;
        for (uint64_t size = 1; at < sent.size(); size = size * 3 + 1) {
            const uint64_t n = std::min<uint64_t>(size, sent.size() - at);
            buffer.assign(sent.begin() + static_cast<long>(at), sent.begin() + static_cast<long>(at + n));
            EXPECT_TRUE(channel.push(buffer.data(), n));
            buffer.assign(n, 0xEE);  // taken: overwriting it must not reach the reader
            at += n;
        }
        channel.close();
    });
    std::vector<uint8_t> received;
    uint8_t piece[7777];
    uint64_t got = 0;
    do {
        ASSERT_TRUE(channel.pull(piece, sizeof piece, &got));
        received.insert(received.end(), piece, piece + got);
    } while (got == sizeof piece);
    pusher.join();
    EXPECT_TRUE(received == sent);
    // Closed and empty: every later pull is an empty success.
    EXPECT_TRUE(channel.pull(piece, 10, &got));
    EXPECT_EQ(got, 0u);
}

TEST(ByteChannel, EitherSideGivingUpReleasesTheOther)
{
    {
        ByteChannel channel;
        std::thread reader([&] {
            uint8_t out[100];
            uint64_t got = 0;
            EXPECT_FALSE(channel.pull(out, sizeof out, &got));  // waits for bytes that never come
        });
        channel.abort();
        reader.join();
        const uint8_t byte = 1;
        EXPECT_FALSE(channel.push(&byte, 1));
    }
    {
        ByteChannel channel;
        const std::vector<uint8_t> bytes(1000, 7);
        std::thread reader([&] {
            uint8_t out[10];
            uint64_t got = 0;
            EXPECT_TRUE(channel.pull(out, sizeof out, &got));
            EXPECT_EQ(got, 10u);
            channel.reader_done();  // leaves 990 bytes of the piece untaken
        });
        EXPECT_FALSE(channel.push(bytes.data(), bytes.size()));
        reader.join();
        EXPECT_FALSE(channel.push(bytes.data(), 1));
    }
}

}  // namespace
