// Commands of both programs started together on one archive: writers take
// turns, readers never see a half-written archive, a command that must wait
// says so once, and nothing is left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::string ULVAR = ULVAR_BINARY;
const std::string RESCUE = ULVAR_RESCUE_BINARY;

// A program started in the background with its output going to files, so
// that many can run at once without a reader per pipe.
class Started {
public:
    Started(const Strings& argv, const std::string& cwd, const std::string& name)
        : out_(cwd + "/../" + name + ".out"), err_(cwd + "/../" + name + ".err")
    {
        std::vector<char*> pointers;
        for (const auto& arg : argv)
            pointers.push_back(const_cast<char*>(arg.c_str()));
        pointers.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                chdir(cwd.c_str()) != 0)
                _exit(126);
            execv(pointers[0], pointers.data());
            _exit(127);
        }
    }
    ~Started()
    {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t pid() const { return pid_; }
    bool running()
    {
        if (done_)
            return false;
        int status = 0;
        const pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            done_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return !done_;
    }
    RunResult finish()
    {
        if (!done_) {
            int status = 0;
            waitpid(pid_, &status, 0);
            done_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return RunResult{status_, read_file(out_), read_file(err_)};
    }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
};

// Whether some process holds a lock on path that keeps a lock of this kind
// out (LOCK_SH: an exclusive holder; LOCK_EX: any holder).
bool lock_kept_out(const std::string& path, int operation)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool kept_out = flock(fd, operation | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return kept_out;
}

// Waits until the started program holds path's lock in a way that keeps
// `operation` out; false if it ended first or 20 s passed.
bool wait_until_locked(Started* program, const std::string& path, int operation)
{
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && program->running()) {
        if (lock_kept_out(path, operation))
            return true;
        usleep(500);
    }
    return false;
}

// Names in dir beginning with a dot (temporary files, rollback records).
std::vector<std::string> dot_files(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name[0] == '.')
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// The stored paths of an archive, as -l lists them (first column).
std::multiset<std::string> listed_paths(const std::string& cwd, const std::string& archive)
{
    const RunResult listed = run_ulvar({"-t", archive}, cwd);
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::multiset<std::string> paths;
    std::size_t start = 0;
    while (start < listed.out.size()) {
        std::size_t end = listed.out.find('\n', start);
        std::string line = listed.out.substr(start, end - start);
        start = end == std::string::npos ? listed.out.size() : end + 1;
        // "  path OK" or "  path/ (dir)"
        if (line.size() > 2 && line.rfind("  ", 0) == 0) {
            line = line.substr(2);
            line = line.substr(0, line.find(' '));
            paths.insert(line);
        }
    }
    return paths;
}

std::string waiting_line(const std::string& program, const std::string& archive)
{
    return program + ": waiting for " + archive + " (in use by another process)\n";
}

class Concurrent : public ::testing::Test {
protected:
    TempDir dir_;
    std::string root_ = dir_ / "w";
    void SetUp() override { make_dir(root_); }
    std::string at(const std::string& name) const { return root_ + "/" + name; }
    void make_archive_of(const std::string& name)
    {
        write_file(at(name), random_bytes(3000, 99));
        ASSERT_EQ(run_ulvar({"-c", "-0", name, "a.ulvr"}, root_).status, 0);
    }
};

TEST_F(Concurrent, TwelveAppendsAtOnceAllLand)
{
    make_archive_of("f0");
    constexpr int COUNT = 12;
    for (int i = 1; i <= COUNT; ++i)
        write_file(at("f" + std::to_string(i)), random_bytes(400000 + 1000 * i, 100 + i));
    std::vector<std::unique_ptr<Started>> runs;
    for (int i = 1; i <= COUNT; ++i)
        runs.push_back(std::make_unique<Started>(
            Strings{ULVAR, "-a", "a.ulvr", "f" + std::to_string(i)}, root_, "append" + std::to_string(i)));

    std::set<std::string> totals;
    for (auto& run : runs) {
        const RunResult result = run->finish();
        EXPECT_EQ(result.status, 0) << result.err;
        // Each waited or not; either way at most the one line.
        EXPECT_TRUE(result.err.empty() || result.err == waiting_line("ulvar", "a.ulvr")) << result.err;
        const std::size_t at_total = result.out.find("1 entries to a.ulvr (");
        ASSERT_NE(at_total, std::string::npos) << result.out;
        totals.insert(result.out.substr(at_total));
    }
    // Every append saw the ones before it: totals 2 .. 13, each once.
    EXPECT_EQ(totals.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(totals.count("1 entries to a.ulvr (13 entries total)\n"), 1u);

    std::multiset<std::string> expected{"f0"};
    for (int i = 1; i <= COUNT; ++i)
        expected.insert("f" + std::to_string(i));
    EXPECT_EQ(listed_paths(root_, "a.ulvr"), expected);
    EXPECT_EQ(dot_files(root_), std::vector<std::string>{});
}

// A lock held by another process: the command waits, says so exactly once,
// and then does its work as usual.
TEST_F(Concurrent, WaitingIsToldOnceThenTheCommandRuns)
{
    make_archive_of("f0");
    write_file(at("more"), "more");
    ASSERT_EQ(run_program_capture({RESCUE, "protect", "a.ulvr"}, root_).status, 0);
    struct Case {
        int held;  // the other process's lock
        Strings argv;
        std::string program;
        int status;
    };
    const Case cases[] = {
        {LOCK_EX, {ULVAR, "-t", "a.ulvr"}, "ulvar", 0},
        {LOCK_EX, {ULVAR, "-l", "a.ulvr"}, "ulvar", 0},
        {LOCK_EX, {RESCUE, "verify", "a.ulvr"}, "ulvar-rescue", 0},
        {LOCK_SH, {RESCUE, "repair", "a.ulvr"}, "ulvar-rescue", 0},
        {LOCK_SH, {ULVAR, "-a", "a.ulvr", "more"}, "ulvar", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[1]);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            const int fd = open(at("a.ulvr").c_str(), O_RDONLY);
            if (fd < 0 || flock(fd, c.held) != 0)
                _exit(1);
            (void)!write(ready[1], "x", 1);
            usleep(2500 * 1000);  // well past the one second before the line
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        const auto start = Clock::now();
        const RunResult result = run_program_capture(c.argv, root_);
        const double waited = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(result.status, c.status) << result.out;
        EXPECT_EQ(result.err, waiting_line(c.program, "a.ulvr"));
        EXPECT_GE(waited, 2.0);
        int status = 0;
        waitpid(holder, &status, 0);
    }
    EXPECT_EQ(dot_files(root_), std::vector<std::string>{});
}

// Readers started while a large append runs wait for it: they see the old
// archive or the new one, never the bytes between.
TEST_F(Concurrent, ReadersDuringAnAppendSeeAWholeArchive)
{
    make_archive_of("f0");
    ASSERT_EQ(run_program_capture({RESCUE, "protect", "a.ulvr"}, root_).status, 0);
    write_file(at("big"), random_bytes(24 << 20, 7));
    Started append({ULVAR, "-a", "-0", "a.ulvr", "big"}, root_, "append");
    ASSERT_TRUE(wait_until_locked(&append, at("a.ulvr"), LOCK_SH));
    Started test({ULVAR, "-t", "a.ulvr"}, root_, "test");
    Started list({ULVAR, "-l", "a.ulvr"}, root_, "list");
    Started protect({RESCUE, "protect", "a.ulvr"}, root_, "protect");

    ASSERT_EQ(append.finish().status, 0);
    const RunResult tested = test.finish();
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_NE(tested.out.find("  big OK"), std::string::npos) << tested.out;
    const RunResult listed = list.finish();
    EXPECT_EQ(listed.status, 0) << listed.err;
    const RunResult protected_run = protect.finish();
    EXPECT_EQ(protected_run.status, 0) << protected_run.err;

    // The record protect made is of the whole new archive.
    const RunResult verified = run_program_capture({RESCUE, "verify", "a.ulvr"}, root_);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.out.find("damage"), std::string::npos) << verified.out;
    EXPECT_EQ(dot_files(root_), std::vector<std::string>{});
}

// A record made while an append may or may not have started is of one
// whole archive: verify calls it intact or stale, never damage.
TEST_F(Concurrent, ProtectRacingAnAppendMakesAnIntactOrStaleRecord)
{
    make_archive_of("f0");
    write_file(at("big"), random_bytes(8 << 20, 8));
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(trial);
        Started append({ULVAR, "-a", "-0", "a.ulvr", "big"}, root_, "append");
        usleep(static_cast<useconds_t>(trial * 15000));
        const RunResult protect = run_program_capture({RESCUE, "protect", "a.ulvr"}, root_);
        EXPECT_EQ(protect.status, 0) << protect.err;
        EXPECT_EQ(append.finish().status, 0);
        const RunResult verified = run_program_capture({RESCUE, "verify", "a.ulvr"}, root_);
        EXPECT_TRUE(verified.status == 0 ||
                    verified.err.find("has changed since it was protected") != std::string::npos)
            << verified.out << verified.err;
        EXPECT_EQ(verified.out.find("damage"), std::string::npos) << verified.out;
        EXPECT_EQ(run_ulvar({"-t", "a.ulvr"}, root_).status, 0);
    }
}

// Create-over and append, in either order: the later one works on what the
// earlier one left, so the end is one of the two serial outcomes.
TEST_F(Concurrent, CreateOverAndAppendTakeTurns)
{
    make_archive_of("f0");
    make_dir(at("d"));
    write_file(at("d/x"), random_bytes(16 << 20, 9));
    write_file(at("big"), random_bytes(16 << 20, 10));
    write_file(at("small"), "small");
    {
        SCOPED_TRACE("create waits for the append");
        Started append({ULVAR, "-a", "-0", "a.ulvr", "big"}, root_, "append");
        ASSERT_TRUE(wait_until_locked(&append, at("a.ulvr"), LOCK_SH));
        const RunResult create = run_ulvar({"-c", "-0", "-y", "d", "a.ulvr"}, root_);
        EXPECT_EQ(create.status, 0) << create.err;
        EXPECT_EQ(append.finish().status, 0);
        EXPECT_EQ(listed_paths(root_, "a.ulvr"), (std::multiset<std::string>{"d//", "d/x"}));
    }
    {
        SCOPED_TRACE("the append waits for the create");
        Started create({ULVAR, "-c", "-0", "-y", "d", "a.ulvr"}, root_, "create");
        ASSERT_TRUE(wait_until_locked(&create, at("a.ulvr"), LOCK_SH));
        const RunResult append = run_ulvar({"-a", "a.ulvr", "small"}, root_);
        EXPECT_EQ(append.status, 0) << append.err;
        EXPECT_NE(append.out.find("(3 entries total)"), std::string::npos) << append.out;
        EXPECT_EQ(create.finish().status, 0);
        EXPECT_EQ(listed_paths(root_, "a.ulvr"), (std::multiset<std::string>{"d//", "d/x", "small"}));
    }
    EXPECT_EQ(dot_files(root_), std::vector<std::string>{});
}

// Two writers of an archive that does not exist yet: neither replaces the
// other's archive; the later one appends to the first one's.
TEST_F(Concurrent, TwoCreatorsOfAMissingArchiveKeepBoth)
{
    write_file(at("big"), random_bytes(16 << 20, 11));
    write_file(at("small"), "small");
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        unlink(at("a.ulvr").c_str());
        Started first({ULVAR, "-a", "-0", "a.ulvr", "big"}, root_, "first");
        usleep(20000);
        const RunResult second = run_ulvar({"-a", "a.ulvr", "small"}, root_);
        EXPECT_EQ(second.status, 0) << second.err;
        const RunResult first_result = first.finish();
        EXPECT_EQ(first_result.status, 0) << first_result.err;
        EXPECT_EQ(listed_paths(root_, "a.ulvr"), (std::multiset<std::string>{"big", "small"}));
        // One of them created it, the other added to it.
        const std::string both = first_result.out + second.out;
        EXPECT_NE(both.find("ulvar: wrote a.ulvr (1 entries"), std::string::npos) << both;
        EXPECT_NE(both.find("1 entries to a.ulvr (2 entries total)"), std::string::npos) << both;
    }
    EXPECT_EQ(dot_files(root_), std::vector<std::string>{});
}

// An append started while repair restores the archive is made to the
// repaired archive, not to the damaged one repair keeps aside.
TEST_F(Concurrent, AppendDuringRepairLandsInTheRepairedArchive)
{
    write_file(at("big"), random_bytes(24 << 20, 12));
    ASSERT_EQ(run_ulvar({"-c", "-0", "big", "a.ulvr"}, root_).status, 0);
    ASSERT_EQ(run_program_capture({RESCUE, "protect", "a.ulvr"}, root_).status, 0);
    {
        std::vector<uint8_t> bytes = read_bytes(at("a.ulvr"));
        for (std::size_t i = 1 << 20; i < (1 << 20) + 4096; ++i)
            bytes[i] ^= 0x5A;
        write_file(at("a.ulvr"), bytes);
    }
    write_file(at("small"), "small");
    Started repair({RESCUE, "repair", "a.ulvr"}, root_, "repair");
    const bool overlapped = wait_until_locked(&repair, at("a.ulvr"), LOCK_SH);
    const RunResult append = run_ulvar({"-a", "a.ulvr", "small"}, root_);
    const RunResult repaired = repair.finish();
    EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    EXPECT_EQ(append.status, 0) << append.err;
    EXPECT_EQ(listed_paths(root_, "a.ulvr"), (std::multiset<std::string>{"big", "small"}));
    if (!overlapped)
        std::printf("note: repair ended before the append could be started during it\n");
    std::vector<std::string> left = dot_files(root_);
    EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
