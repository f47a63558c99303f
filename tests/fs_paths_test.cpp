// Path helpers: absolute_path (no normalisation), the lexical resolution of
// command-line inputs, last components and parent directories.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "fs/extract.h"
#include "fs/paths.h"
#include "test_support.h"

namespace {

std::string current_directory()
{
    char buffer[PATH_MAX];
    EXPECT_NE(getcwd(buffer, sizeof buffer), nullptr);
    return buffer;
}

// Runs the test inside a directory of its own and goes back afterwards.
class InDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = current_directory();
        ASSERT_EQ(chdir(temp_.path().c_str()), 0);
        cwd_ = current_directory();  // with links resolved, as getcwd gives it
    }
    void TearDown() override { ASSERT_EQ(chdir(saved_.c_str()), 0); }

    TempDir temp_;
    std::string saved_;
    std::string cwd_;
};

std::string resolve(const char* path)
{
    std::string resolved;
    EXPECT_EQ(resolve_input_path(path, &resolved), 0) << path;
    return resolved;
}

}  // namespace

TEST_F(InDirectory, AbsolutePathJoinsTheWorkingDirectoryWithoutNormalising)
{
    EXPECT_EQ(absolute_path("/x/./y/../z"), "/x/./y/../z");
    EXPECT_EQ(absolute_path("out.ulvr"), cwd_ + "/out.ulvr");
    EXPECT_EQ(absolute_path("./out.ulvr"), cwd_ + "/./out.ulvr");
    EXPECT_EQ(absolute_path("a/../b/"), cwd_ + "/a/../b/");
}

TEST_F(InDirectory, AbsolutePathInTheRootDirectoryHasOneSlash)
{
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(absolute_path("x.ulvr"), "/x.ulvr");
    EXPECT_EQ(resolve("x.ulvr"), "/x.ulvr");
}

TEST_F(InDirectory, ResolutionIsLexical)
{
    std::string parent = parent_directory(cwd_);
    struct Case {
        const char* input;
        std::string expected;
    } cases[] = {
        {"/", "/"},
        {"/..", "/"},
        {"/../../a", "/a"},
        {"//a//b//", "/a/b"},
        {"/a/./b/../c/", "/a/c"},
        {"/a/b/..", "/a"},
        {".", cwd_},
        {"./", cwd_},
        {"a/..", cwd_},
        {"f", cwd_ + "/f"},
        {"./f", cwd_ + "/f"},
        {"sub/../f", cwd_ + "/f"},
        {"photos/", cwd_ + "/photos"},
        {"..", parent},
        {"../x", parent + "/x"},
        {"a/b/../../..", parent},
        // Names that merely contain dots are ordinary components.
        {"...", cwd_ + "/..."},
        {".hidden", cwd_ + "/.hidden"},
        {"a/..b/.c", cwd_ + "/a/..b/.c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve(c.input), c.expected) << c.input;
}

TEST(Resolution, KeepsSymbolicLinks)
{
    TempDir temp;
    make_dir(temp / "real");
    ASSERT_EQ(symlink("real", (temp / "link").c_str()), 0);
    EXPECT_EQ(resolve((temp / "link/../x").c_str()), temp.path() + "/x");
    EXPECT_EQ(resolve((temp / "link/f").c_str()), temp.path() + "/link/f");
}

TEST(Resolution, NoResultIsTooLong)
{
    std::string component = "/" + std::string(200, 'a');
    std::string deep;
    while (deep.size() < 3 * PATH_MAX)
        deep += component;
    EXPECT_EQ(resolve(deep.c_str()), deep);
    EXPECT_EQ(resolve((deep + "/./b/..//c/").c_str()), deep + "/c");
}

TEST_F(InDirectory, DeepWorkingDirectory)
{
    // Far beyond the 260 bytes that once bounded it, and beyond PATH_MAX.
    const std::string relative = make_deep_dirs(cwd_, std::string(200, 'd'), PATH_MAX + 300);
    int fd = open(cwd_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // Walk down by handle: no single chdir path can be this long.
    std::string where = cwd_;
    for (std::size_t start = 0; start < relative.size();) {
        std::size_t slash = relative.find('/', start);
        int next = openat(fd, relative.substr(start, slash - start).c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
        where += "/" + relative.substr(start, slash - start);
        start = slash + 1;
    }
    ASSERT_EQ(fchdir(fd), 0);
    close(fd);
    EXPECT_EQ(absolute_path("x.ulvr"), where + "/x.ulvr");
    EXPECT_EQ(absolute_path("/abs"), "/abs");
    EXPECT_EQ(resolve("x"), where + "/x");
    EXPECT_EQ(resolve("../x"), where.substr(0, where.rfind('/')) + "/x");
    EXPECT_EQ(resolve("/abs/x"), "/abs/x");
}

TEST(LastComponent, IsThePartAfterTheLastSlash)
{
    EXPECT_EQ(last_path_component("/home/u/photos"), "photos");
    EXPECT_EQ(last_path_component("report.txt"), "report.txt");
    EXPECT_EQ(last_path_component("/x"), "x");
    EXPECT_EQ(last_path_component("/"), "");
}

TEST(ParentDirectory, Cases)
{
    struct Case {
        const char* path;
        const char* parent;
    } cases[] = {
        {"a/b", "a"},   {"/a/b/c", "/a/b"}, {"a", "."},  {"", "."},
        {"/a", "/"},    {"/", "/"},         {"a/b/", "a/b"}, {"./x", "."},
        {"a//b", "a/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
}

TEST(FileIdentity, FollowsLinksAndTellsFilesApart)
{
    TempDir temp;
    write_file(temp / "f", "x");
    write_file(temp / "g", "x");
    ASSERT_EQ(symlink("f", (temp / "link").c_str()), 0);
    ASSERT_EQ(link((temp / "f").c_str(), (temp / "hard").c_str()), 0);
    FileIdentity f, g, via_link, via_hard, via_dots;
    ASSERT_TRUE(read_file_identity((temp / "f").c_str(), &f));
    ASSERT_TRUE(read_file_identity((temp / "g").c_str(), &g));
    ASSERT_TRUE(read_file_identity((temp / "link").c_str(), &via_link));
    ASSERT_TRUE(read_file_identity((temp / "hard").c_str(), &via_hard));
    ASSERT_TRUE(read_file_identity((temp / "./f").c_str(), &via_dots));
    EXPECT_EQ(f, via_link);
    EXPECT_EQ(f, via_hard);
    EXPECT_EQ(f, via_dots);
    EXPECT_FALSE(f == g);
    FileIdentity missing;
    EXPECT_FALSE(read_file_identity((temp / "missing").c_str(), &missing));
}
