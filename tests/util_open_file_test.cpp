// Opening by paths of any length, and opening only regular files: every
// kind of file at the path, with the errno each gives, and no blocking on a
// FIFO without a writer. Whole reads and writes: resumed through signals
// and short transfers, stopped with the right count and errno at a size
// limit and at the end of a file.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

std::vector<uint8_t> pattern(std::size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
    return bytes;
}

void on_signal(int) {}

// Sends the thread a signal every few hundred microseconds until stopped.
// The handler does not restart calls, so a call blocked without having
// moved anything fails with EINTR, and one that had moved some returns
// short.
struct Ticker {
    explicit Ticker(pthread_t target)
        : thread([this, target] {
              while (!stop.load()) {
                  pthread_kill(target, SIGUSR1);
                  ++sent;
                  std::this_thread::sleep_for(std::chrono::microseconds(300));
              }
          })
    {
    }
    ~Ticker()
    {
        stop = true;
        thread.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread thread;
};

// A pipe moves at most its capacity at a time, and the other end here
// pauses for longer than the signals' interval between pieces, so the call
// under test is cut short and interrupted many times over. Every byte
// arrives, in order; the reader, asking for one byte more than is sent,
// stops only at the end.
TEST(WholeTransfers, ResumeThroughSignalsAndShortTransfers)
{
    struct sigaction action = {};
    struct sigaction old_action = {};
    action.sa_handler = on_signal;  // no SA_RESTART
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old_action), 0);
    void (*old_pipe_handler)(int) = signal(SIGPIPE, SIG_IGN);
    const std::vector<uint8_t> sent = pattern(1u << 20);
    constexpr std::size_t PIECE = 16384;
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    {
        SCOPED_TRACE("write_all into a slow reader");
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::vector<uint8_t> received;
        std::thread drain([&] {
            std::vector<uint8_t> piece(PIECE);
            for (;;) {
                pause();
                const ssize_t n = read(ends[0], piece.data(), piece.size());
                if (n <= 0)
                    break;
                received.insert(received.end(), piece.begin(), piece.begin() + n);
            }
        });
        std::size_t written = 0;
        bool wrote = false;
        {
            Ticker ticker(pthread_self());
            wrote = write_all(ends[1], sent.data(), sent.size(), &written);
        }
        close(ends[1]);
        drain.join();
        close(ends[0]);
        EXPECT_TRUE(wrote) << std::strerror(errno);
        EXPECT_EQ(written, sent.size());
        EXPECT_TRUE(received == sent);
    }
    {
        SCOPED_TRACE("read_up_to from a slow writer");
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::thread feed([&] {
            for (std::size_t at = 0; at < sent.size(); at += PIECE) {
                pause();
                if (!write_all(ends[1], sent.data() + at, std::min(PIECE, sent.size() - at)))
                    break;
            }
            close(ends[1]);
        });
        std::vector<uint8_t> received(sent.size() + 1);
        int64_t got = 0;
        {
            Ticker ticker(pthread_self());
            got = read_up_to(ends[0], received.data(), received.size());
        }
        close(ends[0]);  // a feed still writing then fails instead of blocking
        feed.join();
        ASSERT_EQ(got, static_cast<int64_t>(sent.size())) << std::strerror(errno);
        received.pop_back();
        EXPECT_TRUE(received == sent);
    }
    sigaction(SIGUSR1, &old_action, nullptr);
    signal(SIGPIPE, old_pipe_handler);
}

// A file-size limit lets a write through up to the limit, then fails it
// with EFBIG: the exact writes fail with that errno, and write_all tells
// how much did get written. The limit is the process's own, lifted again
// after.
TEST(WholeTransfers, SizeLimitStopsWritesWithTheCountWritten)
{
    TempDir dir;
    const int fd = open((dir / "f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 10000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::vector<uint8_t> bytes = pattern(25000);
    std::size_t written = 12345;
    errno = 0;
    const bool sequential = write_all(fd, bytes.data(), bytes.size(), &written);
    const int sequential_error = errno;
    errno = 0;
    const bool positional = write_all_at(fd, bytes.data(), 100, 9950);
    const int positional_error = errno;
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(sequential);
    EXPECT_EQ(sequential_error, EFBIG);
    EXPECT_EQ(written, 10000u);
    EXPECT_FALSE(positional);
    EXPECT_EQ(positional_error, EFBIG);
    // Each write got as far as the limit: the positional one's first 50
    // bytes over the sequential one's last.
    std::vector<uint8_t> back(10000);
    EXPECT_TRUE(read_all_at(fd, back.data(), back.size(), 0));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 9950, bytes.begin()));
    EXPECT_TRUE(std::equal(back.begin() + 9950, back.end(), bytes.begin()));
    close(fd);
}

// Reads near and past the end of a 1000-byte file: the reads up to a count
// give what is there, the exact read fails with EIO, and a sequential read
// starts at the descriptor's position and moves it.
TEST(WholeTransfers, ReadsAtTheEndOfAFile)
{
    TempDir dir;
    const std::vector<uint8_t> bytes = pattern(1000);
    write_file(dir / "f", std::string(bytes.begin(), bytes.end()));
    const int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const struct {
        uint64_t offset;
        std::size_t count;
        int64_t expected;
    } cases[] = {{0, 1000, 1000}, {900, 200, 100}, {999, 1, 1}, {1000, 1, 0}, {5000, 10, 0}, {10, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
        std::vector<uint8_t> out(c.count + 1, 0xEE);
        ASSERT_EQ(read_up_to_at(fd, out.data(), c.count, c.offset), c.expected);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.expected, bytes.begin() + std::min<uint64_t>(c.offset, 1000)));
        EXPECT_EQ(out[static_cast<std::size_t>(c.expected)], 0xEE);  // nothing past the count read
        errno = 0;
        const bool whole = read_all_at(fd, out.data(), c.count, c.offset);
        EXPECT_EQ(whole, c.expected == static_cast<int64_t>(c.count));
        if (!whole) {
            EXPECT_EQ(errno, EIO);
        }
    }
    ASSERT_EQ(lseek(fd, 600, SEEK_SET), 600);
    std::vector<uint8_t> out(1000);
    EXPECT_EQ(read_up_to(fd, out.data(), 300), 300);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 300, bytes.begin() + 600));
    EXPECT_EQ(read_up_to(fd, out.data(), 1000), 100);
    EXPECT_EQ(read_up_to(fd, out.data(), 1000), 0);
    close(fd);
    EXPECT_EQ(read_up_to(fd, out.data(), 1), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
