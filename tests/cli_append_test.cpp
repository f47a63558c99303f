// The two building blocks of append: the exact-length stream copy and the
// temporary file created beside the archive.
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/copy_bytes.h"
#include "cli/temp_file.h"
#include "test_support.h"
#include "util/file_handle.h"

namespace {

TEST(CopyBytes, CopiesExactlyCountBytesAcrossChunks)
{
    TempDir dir;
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
    EXPECT_EQ(copy_bytes(source.get(), destination.get(), 70001), -1);
}

TEST(CopyBytes, DestinationRefusingBytesFails)
{
    TempDir dir;
    write_file(dir / "src", random_bytes(1000, 8));
    write_file(dir / "dst", "");
    FileHandle source(std::fopen((dir / "src").c_str(), "rb"));
    FileHandle read_only(std::fopen((dir / "dst").c_str(), "rb"));
    ASSERT_TRUE(source && read_only);
    EXPECT_EQ(copy_bytes(source.get(), read_only.get(), 1000), -1);
}

TEST(TempFile, IsCreatedBesideThePathForOwnerOnlyAndDeletedWhenDiscarded)
{
    TempDir dir;
    std::string name;
    {
        TempFile temp;
        ASSERT_TRUE(create_temp_beside((dir / "archive.ulvr").c_str(), &temp));
        name = temp.name;
        const std::string prefix = dir.path() + "/.orvane-tmp-";
        ASSERT_EQ(name.size(), prefix.size() + 6) << name;
        EXPECT_EQ(name.substr(0, prefix.size()), prefix);
        EXPECT_TRUE(std::regex_match(name.substr(prefix.size()), std::regex("[A-Za-z0-9]{6}")))
            << name;
        struct stat status;
        ASSERT_EQ(stat(name.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        // Open for reading and writing.
        ASSERT_GE(std::fputs("data", temp.stream.get()), 0);
        ASSERT_EQ(std::fflush(temp.stream.get()), 0);
        std::rewind(temp.stream.get());
        char back[5] = {};
        ASSERT_EQ(std::fread(back, 1, 4, temp.stream.get()), 4u);
        EXPECT_STREQ(back, "data");
    }
    EXPECT_FALSE(path_exists(name));
}

TEST(TempFile, KeptFileSurvivesItsOwner)
{
    TempDir dir;
    std::string name;
    {
        TempFile temp;
        ASSERT_TRUE(create_temp_beside((dir / "a.ulvr").c_str(), &temp));
        name = temp.name;
        ASSERT_EQ(temp.stream.close(), 0);
        temp.kept = true;
    }
    EXPECT_TRUE(path_exists(name));
}

TEST(TempFile, MissingDirectoryIsReportedAndNothingIsLeft)
{
    TempDir dir;
    TempFile temp;
    testing::internal::CaptureStderr();
    bool created = create_temp_beside((dir / "missing/a.ulvr").c_str(), &temp);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(created);
    EXPECT_FALSE(temp.stream);
    EXPECT_TRUE(temp.name.empty());
    const std::string prefix = "ulvar: cannot create temp file " + dir.path() + "/missing/.orvane-tmp-";
    ASSERT_EQ(err.substr(0, prefix.size()), prefix) << err;
    // The name tried, then the system's reason.
    EXPECT_TRUE(std::regex_match(err.substr(prefix.size()),
                                 std::regex("[A-Za-z0-9]{6}: No such file or directory\n")))
        << err;
}

}  // namespace
