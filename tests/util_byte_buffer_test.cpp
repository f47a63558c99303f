/*
 * Checks that a byte buffer starts at 4096 bytes of capacity, doubles until an append fits and is
 * empty again once freed, along with the program-name setter and two allocation helpers that exit
 * instead of returning null.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "util/alloc.h"
#include "util/byte_buffer.h"

TEST(ByteBuffer, GrowsFrom4096ByDoublingAndKeepsBytes)
{
    ByteBuffer buffer;
    byte_buffer_init(&buffer);
    std::vector<uint8_t> chunk(3000);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<uint8_t>(i * 7);

    byte_buffer_append(&buffer, chunk.data(), chunk.size());
    EXPECT_EQ(buffer.length, 3000u);
    EXPECT_EQ(buffer.capacity, 4096u);
    // The 6000 bytes now needed pass 4096, so one doubling gives 8192.
    byte_buffer_append(&buffer, chunk.data(), chunk.size());
    EXPECT_EQ(buffer.capacity, 8192u);
    // An append of zero bytes must leave the length at 6000.
    byte_buffer_append(&buffer, chunk.data(), chunk.size() * 0);
    EXPECT_EQ(buffer.length, 6000u);
    EXPECT_EQ(std::memcmp(buffer.data.get() + 3000, chunk.data(), chunk.size()), 0);

    byte_buffer_free(&buffer);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_EQ(buffer.capacity, 0u);
}

TEST(ByteBuffer, OneLargeAppendJumpsStraightToAFittingCapacity)
{
    ByteBuffer buffer;
    std::vector<uint8_t> big(70000, 0xab);
    byte_buffer_append(&buffer, big.data(), big.size());
    // Doubling from 4096 reaches 65536, still short of 70000, so one more step gives 131072. No
    // byte_buffer_init ran here, so a default-constructed buffer must work as well.
    EXPECT_EQ(buffer.capacity, 131072u);
    EXPECT_EQ(buffer.data.get()[69999], 0xab);
    // Released as the buffer goes (the leak checker tells when it is not).
}

TEST(ProgramName, TakesTheTextAfterTheLastSlash)
{
    set_program_name("/usr/local/bin/ulvar");
    EXPECT_STREQ(program_name, "ulvar");
    set_program_name("ulvar");
    EXPECT_STREQ(program_name, "ulvar");
    set_program_name("./bin/tool");
    EXPECT_STREQ(program_name, "tool");
}

TEST(Alloc, ZeroByteRequestsStillGiveABlock)
{
    // malloc(0) may return null, which must not pass for running out of memory.
    MallocPtr<void> block(alloc_or_die(0));
    EXPECT_NE(block.get(), nullptr);
    MallocPtr<char> copy(strdup_or_die("abc"));
    EXPECT_STREQ(copy.get(), "abc");
}
