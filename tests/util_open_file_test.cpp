// Opening by paths of any length, and opening only regular files: every
// kind of file at the path, with the errno each gives, and no blocking on a
// FIFO without a writer.
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "util/open_file.h"

namespace {

TEST(OpenRegularFile, EveryKindOfFile)
{
    TempDir dir;
    write_file(dir / "plain", "content");
    make_dir(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("plain", (dir / "link").c_str()), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = dir / "sock";
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(sock);
    struct Case {
        std::string path;
        int access;
        int error;
    };
    const Case cases[] = {
        {dir / "plain", O_RDONLY, 0},  {dir / "plain", O_RDWR, 0},
        {dir / "link", O_RDONLY, 0},   {dir / "missing", O_RDONLY, ENOENT},
        {dir / "folder", O_RDONLY, EISDIR}, {dir / "fifo", O_RDONLY, ENXIO},
        {dir / "fifo", O_RDWR, ENXIO}, {dir / "sock", O_RDONLY, ENXIO},
        {"/dev/null", O_RDONLY, ENXIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int fd = -7;
        struct stat status;
        EXPECT_EQ(open_regular_file(c.path.c_str(), c.access, &fd, &status), c.error);
        if (c.error != 0) {
            EXPECT_EQ(fd, -1);
            continue;
        }
        ASSERT_GE(fd, 0);
        EXPECT_EQ(status.st_size, 7);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // blocking again
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        char back[8] = {};
        EXPECT_EQ(read(fd, back, sizeof back), 7);
        EXPECT_STREQ(back, "content");
        close(fd);
    }
}

TEST(NotRegularError, ByKind)
{
    EXPECT_EQ(not_regular_error(S_IFREG | 0644), 0);
    EXPECT_EQ(not_regular_error(S_IFDIR | 0755), EISDIR);
    EXPECT_EQ(not_regular_error(S_IFLNK | 0777), ELOOP);
    for (mode_t kind : {S_IFIFO, S_IFSOCK, S_IFCHR, S_IFBLK})
        EXPECT_EQ(not_regular_error(kind | 0600), ENXIO) << kind;
}

TEST(LongPaths, OpenStatAndMkdirBeyondPathMax)
{
    TempDir dir;
    const std::string relative = make_deep_dirs(dir.path(), std::string(250, 'p'), 2 * PATH_MAX + 10);
    const std::string deep = dir.path() + "/" + relative;
    ASSERT_GE(deep.size(), static_cast<std::size_t>(2 * PATH_MAX));
    // mkdir and stat through the long path.
    ASSERT_EQ(mkdir_long_path((deep + "new").c_str(), 0700), 0) << std::strerror(errno);
    EXPECT_EQ(mkdir_long_path((deep + "new").c_str(), 0700), -1);
    EXPECT_EQ(errno, EEXIST);
    struct stat status;
    ASSERT_EQ(stat_long_path((deep + "new").c_str(), &status, true), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(stat_long_path((deep + "absent").c_str(), &status, true), -1);
    EXPECT_EQ(errno, ENOENT);
    // A file created and read back through the long path; a link followed
    // or not as asked; ".." resolved as the system resolves it.
    int fd = open_long_path((deep + "new/f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, "deep", 4), 4);
    close(fd);
    write_file_below(dir.path(), relative + "new/target", "t");
    int new_dir = open_long_path((deep + "new").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(new_dir, 0);
    ASSERT_EQ(symlinkat("target", new_dir, "link"), 0);
    close(new_dir);
    ASSERT_EQ(stat_long_path((deep + "new/link").c_str(), &status, false), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    ASSERT_EQ(stat_long_path((deep + "new/link").c_str(), &status, true), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    int back = -1;
    ASSERT_EQ(open_regular_file((deep + "new/../new/f").c_str(), O_RDONLY, &back), 0);
    char text[5] = {};
    EXPECT_EQ(read(back, text, 4), 4);
    EXPECT_STREQ(text, "deep");
    close(back);
    // A path whose single component is longer than any name.
    EXPECT_EQ(open_long_path(("/" + std::string(PATH_MAX + 5, 'x')).c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
