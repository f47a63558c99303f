// An in-place append killed at any instant leaves an archive that the next
// writer turns back into the old one or finds complete; the rollback record
// beside the archive is acted on only when it is whole and names this very
// file.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/rollback_journal.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The path comes in as a build macro; held as a std::string, it can stand first in an argv list
// beside ULVAR_BINARY.
const std::string RESCUE = ULVAR_RESCUE_BINARY;

// The stored paths -t reports, in order; -t must pass.
std::vector<std::string> tested_paths(const std::string& cwd)
{
    const RunResult tested = run_ulvar({"-t", "a.ulvr"}, cwd);
    // EXPECT rather than ASSERT, because a gtest ASSERT can only return from a void function.
    // After a failure the parsing still runs, and the caller compares whatever paths it found.
    EXPECT_EQ(tested.status, 0) << tested.err;
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start < tested.out.size()) {
        // On a last line without a newline, find gives npos. The length end - start is then far
        // too large, substr stops at the end of the text, and start is set to the size, which ends
        // the loop.
        std::size_t end = tested.out.find('\n', start);
        std::string line = tested.out.substr(start, end - start);
        start = end == std::string::npos ? tested.out.size() : end + 1;
        // Entry lines are the ones indented by two spaces. In "  f0 ..." the next space is at 4,
        // so substr(2, 4 - 2) gives "f0". A path holding a space would be cut at it, so the tests
        // use names without one.
        if (line.rfind("  ", 0) == 0)
            paths.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return paths;
}

// Clears what a killed run may leave beside the archive, the rollback record included, since its
// name begins with a dot. A directory that cannot be opened is passed over silently.
void remove_dot_files(const std::string& dir)
{
    if (DIR* d = opendir(dir.c_str())) {
        std::vector<std::string> names;
        // The entry readdir returns may be overwritten by the next call, so the name is copied out
        // at once. Unlinking waits until the directory is closed, so that it does not change while
        // it is being read.
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name[0] == '.')
                names.push_back(name);
        }
        closedir(d);
        for (const auto& name : names)
            unlink((dir + "/" + name).c_str());
    }
}

// Returns as soon as the child is forked, so that the caller can watch or kill it in mid-run. The
// caller must reap it with waitpid.
pid_t start_quietly(const std::vector<std::string>& argv, const std::string& cwd)
{
    // execv wants an array of non-const char pointers ended by a null, but it does not write
    // through them. The pointers borrow from argv, and the child has its own copy of that memory
    // after fork.
    std::vector<char*> pointers;
    for (const auto& arg : argv)
        pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Output goes to /dev/null because nobody reads it in these runs: a pipe left undrained
        // could block the child and spoil the timing.
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // The child leaves through _exit on both failure paths. A plain exit would run the test
        // program's exit handlers and flush its copied stdio buffers a second time.
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    return pid;
}

// Measured on the steady clock, which a change of the system time does not move.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A rollback record names the archive by device and inode, so putting the old bytes back must not
// make a new file.
void write_over(const std::string& path, const Bytes& bytes)
{
    // Same file, new content: the archive's identity stays.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    // Mode "r+b" neither creates nor truncates, so a missing archive fails here instead of being
    // made anew with another inode.
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    // Drops the old tail when the new content is shorter. The last bytes may still be in the stdio
    // buffer, but fclose writes them below this length, so the final size is the same.
    ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>(bytes.size())), 0);
    std::fclose(f);
}

// gtest builds a new fixture for each test, so each one works in its own temporary directory, with
// an archive named a.ulvr.
class AppendRollback : public ::testing::Test {
protected:
    TempDir dir_;
    std::string at(const std::string& name) const { return dir_ / name; }
    std::string record_path() const { return dir_ / ".a.ulvr.rollback"; }

    // a.ulvr with f0 and f1; returns its bytes.
    Bytes make_old_archive()
    {
        // Fixed seeds give the same file contents in every run. The first entry comes from -c,
        // which takes the archive last, the second from -a, which takes it first.
        write_file(at("f0"), random_bytes(5000, 1));
        write_file(at("f1"), random_bytes(7000, 2));
        EXPECT_EQ(run_ulvar({"-c", "f0", "a.ulvr"}, dir_.path()).status, 0);
        EXPECT_EQ(run_ulvar({"-a", "a.ulvr", "f1"}, dir_.path()).status, 0);
        return read_bytes(at("a.ulvr"));
    }
};

TEST_F(AppendRollback, KillAtRandomMomentsLeavesTheOldOrTheNewArchive)
{
    const Bytes old_bytes = make_old_archive();
    // 24 MiB keeps the append busy long enough for a kill to land inside it. The size check after
    // the timing runs confirms that the content really is stored at full length.
    write_file(at("big.bin"), random_bytes(24 << 20, 3));
    write_file(at("small"), "small");
    const std::vector<std::string> append_big{ULVAR_BINARY, "-a", "-0", "a.ulvr", "big.bin"};

    // Whole runs: the archive they give, how long they take, and while
    // their rollback record is there (the only time the archive is written).
    // The first run may be slow (cold caches): the shortest of three counts.
    double run_length = 1e9, record_phase = 0;
    Bytes new_bytes;
    for (int run = 0; run < 3; ++run) {
        write_over(at("a.ulvr"), old_bytes);
        const auto started = Clock::now();
        const pid_t whole = start_quietly(append_big, dir_.path());
        int status = 0;
        double record_from = -1, record_until = -1;
        // With WNOHANG, waitpid gives 0 while the child runs, so this loop samples the record
        // about every 50 microseconds. record_from is its first sighting and record_until its
        // latest; -1 means it was never seen.
        while (waitpid(whole, &status, WNOHANG) == 0) {
            if (path_exists(record_path())) {
                record_until = seconds_since(started);
                if (record_from < 0)
                    record_from = record_until;
            }
            usleep(50);
        }
        run_length = std::min(run_length, seconds_since(started));
        if (record_from >= 0)
            record_phase = std::max(record_phase, record_until - record_from);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The trials compare against these bytes exactly, so they count on the same append giving
        // the same archive each time.
        new_bytes = read_bytes(at("a.ulvr"));
    }
    ASSERT_GT(new_bytes.size(), old_bytes.size() + (24 << 20));
    // Sampling can miss a short phase or see it just once, which gives a length of 0. The floor of
    // 2 ms still spreads the in-write kills, then over 0 to 2.4 ms.
    record_phase = std::max(record_phase, 0.002);
    int status = 0;

    constexpr int TRIALS = 40;
    // The fixed seed repeats the same sequence of draws. The real moments still vary, as they are
    // scaled by the times measured above.
    std::mt19937_64 random(20261225);
    int torn_before = 0, torn_after = 0, hot_records = 0, old_after_kill = 0, new_after_kill = 0;
    int undone = 0, completed = 0;
    for (int trial = 0; trial < TRIALS; ++trial) {
        SCOPED_TRACE(trial);
        // Every trial starts from the old archive with no record beside it; a leftover would be
        // taken for one of this trial's own.
        write_over(at("a.ulvr"), old_bytes);
        remove_dot_files(dir_.path());
        // Half the kills anywhere in the run, half while the archive itself
        // is being written (from the moment its rollback record appears).
        const bool in_write = trial % 2 == 1;
        // An odd trial counts from the record's appearance: with a phase of 10 ms it draws from 0
        // to 12 ms, a little past the end. An even trial counts from the start and stays within
        // 90% of the shortest run.
        const double moment = std::uniform_real_distribution<double>(
            0.0, in_write ? record_phase * 1.2 : run_length * 0.9)(random);
        const pid_t pid = start_quietly(append_big, dir_.path());
        // Gives up after 400000 waits of 25 microseconds, at least 10 seconds, so a run that never
        // shows a record cannot hang the test.
        if (in_write)
            for (int waited = 0; waited < 400000 && !path_exists(record_path()); ++waited)
                usleep(25);
        usleep(static_cast<useconds_t>(moment * 1e6));
        // If the run has already ended, its pid is still held until waitpid reaps it, so the
        // signal cannot hit another process.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);

        // Read before any other ulvar command runs, as the next one would repair the archive. A
        // torn archive is allowed here and only counted.
        const Bytes left = read_bytes(at("a.ulvr"));
        if (left == old_bytes)
            ++old_after_kill;
        else if (left == new_bytes)
            ++new_after_kill;
        else
            ++torn_before;
        hot_records += path_exists(record_path()) ? 1 : 0;

        // This append plays the next writer: it has to settle what the kill left and then add its
        // own entry.
        const RunResult next = run_ulvar({"-a", "a.ulvr", "small"}, dir_.path());
        EXPECT_EQ(next.status, 0) << next.err;
        undone += next.err.find("undid an interrupted append") != std::string::npos ? 1 : 0;
        completed += next.err.find("completed an interrupted append") != std::string::npos ? 1 : 0;
        const std::vector<std::string> paths = tested_paths(dir_.path());
        // The killed append must count as never run or as fully done, so big.bin is either absent
        // or whole between f1 and small. tested_paths has also checked that the archive passes -t.
        const bool serial = paths == std::vector<std::string>{"f0", "f1", "small"} ||
                            paths == std::vector<std::string>{"f0", "f1", "big.bin", "small"};
        EXPECT_TRUE(serial);
        torn_after += serial ? 0 : 1;
        EXPECT_FALSE(path_exists(record_path()));
    }
    std::printf("whole run %.3f s, rollback record there for %.3f s\n", run_length, record_phase);
    std::printf("kill -9 of an append of 24 MiB, %d trials: before the next writer %d old, %d new, "
                "%d torn (%d with a rollback record); after it %d torn (%d undone, %d completed)\n",
                TRIALS, old_after_kill, new_after_kill, torn_before, hot_records, torn_after, undone,
                completed);
    EXPECT_EQ(torn_after, 0);
    // The kills reached the part of the run that changes the archive.
    EXPECT_GT(hot_records, 0);
}

// Rollback records the test lays beside the archive, as a kill or a power
// cut at various instants would leave them (or as no append of ours would).
TEST_F(AppendRollback, RecordsAreActedOnOnlyWhenWholeAndOfThisArchive)
{
    // Both states are produced by real appends, then the old bytes go back into the same file, so
    // its inode is still the one read by stat below.
    const Bytes old_bytes = make_old_archive();
    write_file(at("x"), random_bytes(9000, 4));
    write_file(at("y"), "y");
    ASSERT_EQ(run_ulvar({"-a", "a.ulvr", "x"}, dir_.path()).status, 0);
    const Bytes new_bytes = read_bytes(at("a.ulvr"));
    write_over(at("a.ulvr"), old_bytes);
    struct stat status;
    ASSERT_EQ(stat(at("a.ulvr").c_str(), &status), 0);
    // A second file in the same directory supplies an inode that is in use but is not the
    // archive's.
    write_file(at("other"), "other");
    struct stat other;
    ASSERT_EQ(stat(at("other").c_str(), &other), 0);

    // The record holds the file's identity plus the length and header of the archive before and
    // after the append. That is enough to cut it back or to recognise it as complete.
    RollbackRecord record;
    record.device = static_cast<uint64_t>(status.st_dev);
    record.inode = static_cast<uint64_t>(status.st_ino);
    record.old_length = old_bytes.size();
    std::copy(old_bytes.begin(), old_bytes.begin() + ARCHIVE_HEADER_SIZE, record.old_header);
    record.new_length = new_bytes.size();
    std::copy(new_bytes.begin(), new_bytes.begin() + ARCHIVE_HEADER_SIZE, record.new_header);
    uint8_t whole[ROLLBACK_RECORD_SIZE];
    encode_rollback_record(record, whole);
    RollbackRecord foreign = record;
    foreign.inode = static_cast<uint64_t>(other.st_ino);
    foreign.old_length = ARCHIVE_HEADER_SIZE + 2;  // applied, it would cut the archive short
    uint8_t foreign_bytes[ROLLBACK_RECORD_SIZE];
    encode_rollback_record(foreign, foreign_bytes);

    // The new bytes up to half way, under the old header: torn.
    Bytes torn(new_bytes.begin(),
               new_bytes.begin() + static_cast<long>((old_bytes.size() + new_bytes.size()) / 2));
    std::copy(old_bytes.begin(), old_bytes.begin() + ARCHIVE_HEADER_SIZE, torn.begin());

    // The program's name is left out because ulvar and ulvar-rescue each put their own in front of
    // the same message.
    const std::string undid = "undid an interrupted append to a.ulvr (the archive is as it was before it)\n";
    const std::string stale = "removed a stale rollback record of a.ulvr (the archive was not touched)\n";
    // One row gives the state on disk, the command to run, its exact error output and the entries
    // expected afterwards.
    struct Case {
        const char* what;
        Bytes archive;
        std::string record;
        std::vector<std::string> argv;
        std::string err;
        std::vector<std::string> paths;  // after the command
    };
    // Built with an explicit length, since the encoded record may hold zero bytes that would end a
    // C string early.
    const std::string whole_record(reinterpret_cast<const char*>(whole), sizeof whole);
    const Case cases[] = {
        {"a reader undoes a torn append", torn, whole_record, {ULVAR_BINARY, "-t", "a.ulvr"},
         "ulvar: " + undid, {"f0", "f1"}},
        {"the rescue program undoes it too", torn, whole_record, {RESCUE, "verify", "a.ulvr"},
         "ulvar-rescue: " + undid + "ulvar-rescue: cannot open a.ulvr.parity: No such file or directory\n",
         {"f0", "f1"}},
        {"a writer undoes it, then appends", torn, whole_record, {ULVAR_BINARY, "-a", "a.ulvr", "y"},
         "ulvar: " + undid, {"f0", "f1", "y"}},
        {"killed before the first byte", old_bytes, whole_record, {ULVAR_BINARY, "-a", "a.ulvr", "y"},
         "ulvar: " + undid, {"f0", "f1", "y"}},
        {"a complete append is kept", new_bytes, whole_record, {ULVAR_BINARY, "-a", "a.ulvr", "y"},
         "ulvar: completed an interrupted append to a.ulvr (all of it had been written)\n",
         {"f0", "f1", "x", "y"}},
        {"a torn record is only removed", old_bytes, whole_record.substr(0, 40),
         {ULVAR_BINARY, "-a", "a.ulvr", "y"}, "ulvar: " + stale, {"f0", "f1", "y"}},
        {"a record of another file is only removed", old_bytes,
         std::string(reinterpret_cast<const char*>(foreign_bytes), sizeof foreign_bytes),
         {ULVAR_BINARY, "-t", "a.ulvr"}, "ulvar: " + stale, {"f0", "f1"}},
        {"create over the archive drops the record", torn, whole_record,
         {ULVAR_BINARY, "-c", "-y", "y", "a.ulvr"}, "", {"y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from a freshly made file keeps the rows independent, but its inode may be new
        // each time, hence the stat that follows.
        unlink(at("a.ulvr").c_str());
        write_file(at("a.ulvr"), old_bytes);
        ASSERT_EQ(stat(at("a.ulvr").c_str(), &status), 0);
        // The record names the archive's file as it is now.
        std::string record_bytes = c.record;
        // Whole records are recognised by their bytes and encoded again with the current inode.
        // The shortened and the foreign record are laid down as they are.
        if (record_bytes == whole_record) {
            RollbackRecord now = record;
            now.inode = static_cast<uint64_t>(status.st_ino);
            uint8_t bytes[ROLLBACK_RECORD_SIZE];
            encode_rollback_record(now, bytes);
            record_bytes.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
        }
        // write_over keeps the inode just put into the record; replacing the file here would turn
        // every whole record into a stale one.
        write_over(at("a.ulvr"), c.archive);
        write_file(record_path(), record_bytes);
        const RunResult result = run_program_capture(c.argv, dir_.path());
        EXPECT_EQ(result.err, c.err);
        // Checked before tested_paths, whose own -t would act on a record that was still there.
        EXPECT_FALSE(path_exists(record_path()));
        EXPECT_EQ(tested_paths(dir_.path()), c.paths);
        // The std::string makes this a comparison of text, not of pointers. Applying the foreign
        // record would have cut the archive to two bytes past its header.
        if (c.what == std::string("a record of another file is only removed")) {
            EXPECT_EQ(read_bytes(at("a.ulvr")), old_bytes);
        }
        // The rescue row ends in an error about its missing parity file, so its status is left
        // alone. For the writers, the list of paths shows that they succeeded.
        if (c.argv[1] == "-t") {
            EXPECT_EQ(result.status, 0);
        }
    }
}

// SIGTERM during the append: the handler puts the archive back and then
// removes the record, so nothing is left to act on.
TEST_F(AppendRollback, InterruptedAppendLeavesNoRecord)
{
    const Bytes old_bytes = make_old_archive();
    write_file(at("big.bin"), random_bytes(32 << 20, 5));
    int restored = 0;
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(trial);
        write_over(at("a.ulvr"), old_bytes);
        const pid_t pid = start_quietly({ULVAR_BINARY, "-a", "-0", "a.ulvr", "big.bin"}, dir_.path());
        // Until the archive is being written (its record is there).
        for (int waited = 0; waited < 200000 && !path_exists(record_path()); ++waited)
            usleep(50);
        // The trials signal 0, 3, 6, 9, 12 and 15 ms after the record is seen, to reach different
        // points of the writing.
        usleep(static_cast<useconds_t>(trial * 3000));
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        // A run that finished before the signal exits normally and is not judged. Only one ended
        // by the signal must have put the old bytes back.
        if (WIFSIGNALED(status)) {
            ++restored;
            EXPECT_EQ(read_bytes(at("a.ulvr")), old_bytes);
            EXPECT_FALSE(path_exists(record_path()));
        }
        remove_dot_files(dir_.path());
    }
    // Without at least one interrupted run the checks inside the loop would have proved nothing.
    EXPECT_GT(restored, 0);
}

}  // namespace
