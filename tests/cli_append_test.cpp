// The exact-length stream copy that append builds on.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/copy_bytes.h"
#include "test_support.h"
#include "util/file_handle.h"

namespace {

TEST(CopyBytes, CopiesExactlyCountBytesAcrossChunks)
{
    TempDir dir;
    // The source has 196731 bytes and the copy takes 132072 of them from offset 7. The count is
    // not a multiple of 65536, and bytes remain behind the range, so a copy that ran on to the end
    // of the source would show in the position and the contents.
    std::vector<uint8_t> source_bytes = random_bytes(3 * 65536 + 123, 5);
    write_file(dir / "src", source_bytes);
    FileHandle source(std::fopen((dir / "src").c_str(), "rb"));
    FileHandle destination(std::fopen((dir / "dst").c_str(), "wb"));
    ASSERT_TRUE(source && destination);
    ASSERT_EQ(std::fseek(source.get(), 7, SEEK_SET), 0);
    const uint64_t count = 2 * 65536 + 1000;
    ASSERT_EQ(copy_bytes(source.get(), destination.get(), count), 0);
    // The source is left right after the copied bytes.
    EXPECT_EQ(std::ftell(source.get()), static_cast<long>(7 + count));
    // Closing flushes the buffered tail to disk, so it must come before the file is read back.
    ASSERT_EQ(destination.close(), 0);
    std::vector<uint8_t> expected(source_bytes.begin() + 7, source_bytes.begin() + 7 + count);
    EXPECT_EQ(read_bytes(dir / "dst"), expected);
}

TEST(CopyBytes, ZeroBytesIsANoOp)
{
    TempDir dir;
    write_file(dir / "src", "abc");
    FileHandle source(std::fopen((dir / "src").c_str(), "rb"));
    FileHandle destination(std::fopen((dir / "dst").c_str(), "wb"));
    ASSERT_TRUE(source && destination);
    EXPECT_EQ(copy_bytes(source.get(), destination.get(), 0), 0);
    ASSERT_EQ(destination.close(), 0);
    EXPECT_EQ(read_file(dir / "dst"), "");
}

TEST(CopyBytes, SourceEndingFirstFails)
{
    TempDir dir;
    write_file(dir / "src", random_bytes(70000, 6));
    FileHandle source(std::fopen((dir / "src").c_str(), "rb"));
    FileHandle destination(std::fopen((dir / "dst").c_str(), "wb"));
    ASSERT_TRUE(source && destination);
    // Asks for one byte more than the 70000 in the source, so reaching end of file early must be
    // reported and not taken as a short success.
    EXPECT_EQ(copy_bytes(source.get(), destination.get(), 70001), -1);
}

TEST(CopyBytes, DestinationRefusingBytesFails)
{
    TempDir dir;
    write_file(dir / "src", random_bytes(1000, 8));
    // Mode "rb" needs an existing file, hence the empty one. Writes to a stream opened for reading
    // fail.
    write_file(dir / "dst", "");
    FileHandle source(std::fopen((dir / "src").c_str(), "rb"));
    FileHandle read_only(std::fopen((dir / "dst").c_str(), "rb"));
    ASSERT_TRUE(source && read_only);
    EXPECT_EQ(copy_bytes(source.get(), read_only.get(), 1000), -1);
}

}  // namespace
