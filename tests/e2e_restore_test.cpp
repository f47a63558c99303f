// ulvar -d gives back what the archive stores beside the bytes: the
// modification times of files and directories, the modes of directories
// (set after their contents, so a read-only or closed directory still gets
// its files), and runs of zeros as holes. Checked through stat: st_mode,
// st_mtime and st_blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

void set_mtime(const std::string& path, int64_t seconds)
{
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

struct stat status_of(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// A file of `size` bytes holding only the given pieces (offset, bytes), with
// holes everywhere else.
void write_sparse_file(const std::string& path, uint64_t size,
                       const std::vector<std::pair<uint64_t, std::string>>& pieces)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (const auto& [offset, bytes] : pieces)
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
}

uint64_t allocated_bytes(const std::string& path)
{
    return static_cast<uint64_t>(status_of(path).st_blocks) * 512;
}

struct Stored {
    std::string path;  // below the archived root "d"
    mode_t mode;
    int64_t mtime;
    bool dir;
};

TEST(RestoreEndToEnd, TimesOfEverythingAndModesOfDirectoriesComeBack)
{
    TempDir dir;
    const bool root = geteuid() == 0;
    // Deepest first is how they must be set, so that writing a child does
    // not move its parent's time after the parent was set.
    std::vector<Stored> stored = {
        {"d", 01777, 978307200, true},               // 2001-01-01, sticky and open to all
        {"d/ro", 0555, 1009843200, true},            // read-only, with a file and a directory in it
        {"d/ro/f", 0640, 1041379200, false},
        {"d/ro/sub", 0700, 1072915200, true},
        {"d/ro/sub/g", 0600, 1104537600, false},
        {"d/ro/sub/big", 0644, 1136073600, false},   // decoded window by window
        {"d/z", 0644, 0, false},                     // the epoch itself
        {"d/late", 0444, 4102444800, false},         // 2100-01-01
    };
    if (root)  // only root can walk into a directory closed to everyone
        stored.push_back({"d/none", 0000, 1167609600, true});
    for (const Stored& s : stored) {
        if (s.dir)
            make_dir(dir / s.path);
        else if (s.path == "d/ro/sub/big")
            write_sparse_file(dir / s.path, 40 << 20, {{0, "head"}, {(40 << 20) - 4, "tail"}});
        else
            write_file(dir / s.path, "content of " + s.path);
    }
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
        ASSERT_EQ(chmod((dir / it->path).c_str(), it->mode), 0);
        set_mtime(dir / it->path, it->mtime);
    }
    ASSERT_EQ(run_ulvar({"-c", "-1", "d", "arc.ulvr"}, dir.path()).status, 0);

    RunResult extracted = run_ulvar({"-d", "arc.ulvr", "out"}, dir.path());
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(extracted.err, "");
    for (const Stored& s : stored) {
        SCOPED_TRACE(s.path);
        struct stat status = status_of(dir / ("out/" + s.path));
        EXPECT_EQ(S_ISDIR(status.st_mode), s.dir);
        EXPECT_EQ(status.st_mode & 07777, s.mode);
        EXPECT_EQ(static_cast<int64_t>(status.st_mtime), s.mtime);
        if (!s.dir) {
            EXPECT_EQ(read_file(dir / ("out/" + s.path)), read_file(dir / s.path));
        }
    }

    // -t writes nothing and so sets nothing.
    make_dir(dir / "untouched");
    const struct stat before = status_of(dir / "untouched");
    EXPECT_EQ(run_ulvar({"-t", "../arc.ulvr"}, dir / "untouched").status, 0);
    EXPECT_EQ(status_of(dir / "untouched").st_mtime, before.st_mtime);

    // Extracting again over the restored tree gives the same times and modes
    // (the read-only directory still takes its replaced files).
    RunResult again = run_ulvar({"-d", "-y", "arc.ulvr", "out"}, dir.path());
    EXPECT_EQ(again.status, 0) << again.err;
    for (const Stored& s : stored) {
        struct stat status = status_of(dir / ("out/" + s.path));
        EXPECT_EQ(status.st_mode & 07777, s.mode) << s.path;
        EXPECT_EQ(static_cast<int64_t>(status.st_mtime), s.mtime) << s.path;
    }
    // So that the scratch directory can be removed by anyone.
    for (const Stored& s : stored)
        if (s.dir) {
            chmod((dir / s.path).c_str(), 0755);
            chmod((dir / ("out/" + s.path)).c_str(), 0755);
        }
}

// A directory's place in the destination held by a symbolic link to a
// directory: the files go through it, as through any leading directory, but
// what the link leads to keeps its own mode and time.
TEST(RestoreEndToEnd, LinkedDirectoryInTheDestinationKeepsItsAttributes)
{
    TempDir dir;
    make_dir(dir / "d/sub");
    write_file(dir / "d/sub/f", "file content");
    ASSERT_EQ(chmod((dir / "d/sub").c_str(), 0750), 0);
    set_mtime(dir / "d/sub", 1000000000);
    ASSERT_EQ(run_ulvar({"-c", "d", "arc.ulvr"}, dir.path()).status, 0);

    make_dir(dir / "out/d");
    make_dir(dir / "elsewhere");
    ASSERT_EQ(chmod((dir / "elsewhere").c_str(), 0711), 0);
    set_mtime(dir / "elsewhere", 1200000000);
    ASSERT_EQ(symlink("../../elsewhere", (dir / "out/d/sub").c_str()), 0);
    RunResult result = run_ulvar({"-d", "arc.ulvr", "out"}, dir.path());
    EXPECT_EQ(result, (RunResult{0, "  d// (dir)\n  d/sub// (dir)\n  d/sub/f OK\n", ""}));
    EXPECT_EQ(read_file(dir / "elsewhere/f"), "file content");
    EXPECT_EQ(status_of(dir / "elsewhere").st_mode & 07777, 0711u);
    EXPECT_TRUE(S_ISLNK(status_of(dir / "out/d/sub").st_mode));
}

// A mode or time that cannot be set is a warning and status 2, and the
// contents are extracted all the same: here the directory exists in the
// destination and belongs to someone else.
TEST(RestoreEndToEnd, AttributesThatCannotBeSetAreAWarningAndStatusTwo)
{
    std::vector<std::string> prefix;
    if (geteuid() != 0 || !unprivileged_prefix(&prefix))
        GTEST_SKIP() << "needs root and setpriv, to own a directory that the run does not";
    TempDir dir;
    make_dir(dir / "d");
    write_file(dir / "d/f", "file content");
    ASSERT_EQ(chmod((dir / "d").c_str(), 0755), 0);
    set_mtime(dir / "d", 1000000000);
    ASSERT_EQ(run_ulvar({"-c", "d", "arc.ulvr"}, dir.path()).status, 0);
    make_dir(dir / "out/d");
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "out").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "out/d").c_str(), 0777), 0);
    RunResult result = run_ulvar_after(prefix, {"-d", "arc.ulvr", "out"}, dir.path());
    EXPECT_EQ(result, (RunResult{2, "  d// (dir)\n  d/f OK\n",
                                 "ulvar: cannot set mode of out/d/: Operation not permitted\n"}));
    EXPECT_EQ(read_file(dir / "out/d/f"), "file content");
    EXPECT_EQ(status_of(dir / "out/d/f").st_mtime, status_of(dir / "d/f").st_mtime);
    EXPECT_EQ(status_of(dir / "out/d").st_mode & 07777, 0777u);
}

TEST(RestoreEndToEnd, RunsOfZerosComeBackAsHoles)
{
    TempDir dir;
    const uint64_t MiB = 1 << 20;
    const std::string data(5000, 'x');
    make_dir(dir / "d");
    struct Case {
        const char* name;
        uint64_t size;
        std::vector<std::pair<uint64_t, std::string>> pieces;
        uint64_t at_most;  // bytes allocated after extraction
    } cases[] = {
        // Data, a hole, data, and a hole up to the end (which needs the
        // length set after the last write).
        {"middle", 8 * MiB, {{0, data}, {4 * MiB + 123, data}}, 64 * 1024},
        {"all-zero", 3 * MiB, {}, 16 * 1024},
        // Larger than an entry decoded whole: written window by window.
        {"streamed", 48 * MiB, {{7, data}, {33 * MiB, data}, {48 * MiB - 10, "end bytes!"}}, 256 * 1024},
    };
    for (const Case& c : cases)
        write_sparse_file(dir / (std::string("d/") + c.name), c.size, c.pieces);
    // Zeros shorter than a block, or not on block boundaries, are data.
    std::string partial(4096 * 3, '\0');
    partial[100] = 'a';
    partial[4096 * 2 + 5] = 'b';
    write_file(dir / "d/partial", partial);
    if (allocated_bytes(dir / "d/all-zero") > 16 * 1024)
        GTEST_SKIP() << "this file system keeps no holes";

    ASSERT_EQ(run_ulvar({"-c", "-1", "d", "arc.ulvr"}, dir.path()).status, 0);
    RunResult extracted = run_ulvar({"-d", "arc.ulvr", "out"}, dir.path());
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / (std::string("out/d/") + c.name);
        EXPECT_EQ(static_cast<uint64_t>(status_of(out).st_size), c.size);
        EXPECT_LE(allocated_bytes(out), c.at_most);
        EXPECT_TRUE(read_bytes(out) == read_bytes(dir / (std::string("d/") + c.name)));
    }
    EXPECT_EQ(read_file(dir / "out/d/partial"), partial);
    EXPECT_GE(allocated_bytes(dir / "out/d/partial"), 8192u);
    // The restored files are the stored ones: an archive of them tests clean
    // and holds the same content digests.
    ASSERT_EQ(run_ulvar({"-c", "-1", "out/d", "again.ulvr"}, dir.path()).status, 0);
    RunResult listed = run_ulvar({"-i", "arc.ulvr"}, dir.path());
    RunResult relisted = run_ulvar({"-i", "again.ulvr"}, dir.path());
    EXPECT_EQ(relisted.out, listed.out);
}

}  // namespace
