// Files published by both programs, end to end with the real thing: the
// order of the syncs and renames as strace shows them, real signals and
// kill -9 at seeded random moments during every publishing command, a
// real file-size limit on ulvar-rescue, and what the published files keep
// of the files they replace (mode, owner, group, time, a symbolic link).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_checks.h"
#include "progress_transcript.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;

std::string ulvar_path()
{
    return ULVAR_BINARY;
}

std::string rescue_path()
{
    return ULVAR_RESCUE_BINARY;
}

// Starts argv in dir with its output thrown away; the pid.
pid_t spawn_quiet(const Strings& argv, const std::string& dir)
{
    std::vector<char*> pointers;
    for (const std::string& arg : argv)
        pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            signal(s, SIG_DFL);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    return pid;
}

// The wait status of pid, reaped.
int reap(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// One publishing command: how to set its directory up, what it runs and
// which files it publishes (relative to the directory).
struct Scenario {
    std::string name;
    std::function<void(const std::string& dir)> setup;
    Strings argv;
    Strings targets;
};

// An archive of a few files with the defaults of -c, and the same files'
// contents, all made once per scenario directory.
void make_tree(const std::string& dir, const std::string& name, uint64_t seed, std::size_t big)
{
    make_dir(dir + "/" + name);
    make_dir(dir + "/" + name + "/sub");
    for (int i = 0; i < 6; ++i)
        write_file(dir + "/" + name + "/sub/f" + std::to_string(i), random_bytes(3000 + 500 * i, seed + i));
    write_file(dir + "/" + name + "/big", random_bytes(big, seed + 99));
    // Before big in the archive: extracting, big then joins the files
    // waiting to be published.
    write_file(dir + "/" + name + "/a", random_bytes(1000, seed + 50));
}

void run_ok(const Strings& argv, const std::string& dir)
{
    RunResult r = run_program_capture(argv, dir);
    ASSERT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.err;
}

// Zeroes a stretch in the middle of a file: damage a record repairs, and
// that costs salvage the entry it hits.
void damage(const std::string& path)
{
    std::vector<uint8_t> bytes = read_bytes(path);
    const std::size_t at = bytes.size() / 2;
    for (std::size_t i = at; i < at + 8192 && i < bytes.size(); ++i)
        bytes[i] = 0;
    write_file(path, bytes);
}

// The fixtures every scenario starts from, made once in `fixtures`:
// tree/ and its archive a.ulvr (made with cheap settings so that the
// programs reach their writes quickly), a.ulvr.parity, a damaged copy
// d.ulvr with d.ulvr.parity.
void make_fixtures(const std::string& fixtures, std::size_t big)
{
    make_dir(fixtures);
    make_tree(fixtures, "tree", 7, big);
    run_ok({ulvar_path(), "-c", "-0", "-e", "0", "-r", "0", "tree", "a.ulvr"}, fixtures);
    run_ok({rescue_path(), "protect", "-p", "5", "a.ulvr"}, fixtures);
    std::filesystem::copy_file(fixtures + "/a.ulvr", fixtures + "/d.ulvr");
    std::filesystem::copy_file(fixtures + "/a.ulvr.parity", fixtures + "/d.ulvr.parity");
    damage(fixtures + "/d.ulvr");
}

void copy_in(const std::string& fixtures, const std::string& dir, const Strings& names)
{
    for (const std::string& name : names)
        std::filesystem::copy(fixtures + "/" + name, dir + "/" + name,
                              std::filesystem::copy_options::recursive);
}

// One modification time for a tree and everything in it, so that every
// archive made of it is the same bytes.
void fix_times(const std::string& tree)
{
    const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree))
        ASSERT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, tree.c_str(), times, 0), 0);
}

std::vector<Scenario> scenarios(const std::string& fixtures)
{
    const std::string u = ulvar_path(), r = rescue_path();
    auto old_file = [](const std::string& path) { write_file(path, "the old file, which must survive whole\n"); };
    std::vector<Scenario> list;
    list.push_back({"create over an archive",
                    [=](const std::string& dir) {
                        copy_in(fixtures, dir, {"tree"});
                        fix_times(dir + "/tree");
                        old_file(dir + "/a.ulvr");
                    },
                    // Cheap settings: the run's time goes to writing, not to encoding.
                    {u, "-c", "-y", "-0", "-e", "0", "-r", "0", "tree", "a.ulvr"},
                    {"a.ulvr"}});
    list.push_back({"append rebuild",
                    [=](const std::string& dir) {
                        copy_in(fixtures, dir, {"tree", "a.ulvr"});
                        write_file(dir + "/tree/sub/f0", "changed");
                        fix_times(dir + "/tree");
                    },
                    // Every stored path again: the archive is rebuilt.
                    {u, "-a", "-0", "-e", "0", "-r", "0", "a.ulvr", "tree"},
                    {"a.ulvr"}});
    list.push_back({"extract over files",
                    [=](const std::string& dir) {
                        copy_in(fixtures, dir, {"a.ulvr"});
                        make_dir(dir + "/out");
                        make_dir(dir + "/out/tree");
                        make_dir(dir + "/out/tree/sub");
                        for (int i = 0; i < 6; ++i)
                            old_file(dir + "/out/tree/sub/f" + std::to_string(i));
                        old_file(dir + "/out/tree/big");
                        old_file(dir + "/out/tree/a");
                    },
                    {u, "-d", "-y", "a.ulvr", "out"},
                    {"out/tree/a", "out/tree/sub/f0", "out/tree/sub/f1", "out/tree/sub/f2", "out/tree/sub/f3",
                     "out/tree/sub/f4", "out/tree/sub/f5", "out/tree/big"}});
    list.push_back({"protect over a record",
                    [=](const std::string& dir) {
                        copy_in(fixtures, dir, {"a.ulvr"});
                        old_file(dir + "/a.ulvr.parity");
                    },
                    {r, "protect", "a.ulvr"},
                    {"a.ulvr.parity"}});
    list.push_back({"repair in place",
                    [=](const std::string& dir) { copy_in(fixtures, dir, {"d.ulvr", "d.ulvr.parity"}); },
                    {r, "repair", "d.ulvr"},
                    {"d.ulvr"}});
    list.push_back({"repair -o",
                    [=](const std::string& dir) {
                        copy_in(fixtures, dir, {"d.ulvr", "d.ulvr.parity"});
                        old_file(dir + "/fixed.ulvr");
                    },
                    {r, "repair", "-o", "fixed.ulvr", "d.ulvr"},
                    {"fixed.ulvr"}});
    list.push_back({"salvage with a record",
                    [=](const std::string& dir) {
                        copy_in(fixtures, dir, {"d.ulvr", "d.ulvr.parity"});
                        old_file(dir + "/s.ulvr");
                    },
                    {r, "salvage", "d.ulvr", "s.ulvr"},
                    {"s.ulvr"}});
    return list;
}

// The names a scenario's directory holds after setup, recursively.
std::set<std::string> all_names(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        names.insert(std::filesystem::relative(entry.path(), dir).string());
    return names;
}

// What a run may leave beside the targets: nothing but dot-named
// temporaries that start with a target's own name.
std::vector<std::string> strays(const std::string& dir, const std::set<std::string>& expected,
                                const Strings& targets)
{
    std::vector<std::string> found;
    for (const std::string& name : all_names(dir)) {
        if (expected.count(name) != 0)
            continue;
        const std::string base = std::filesystem::path(name).filename().string();
        bool of_a_target = false;
        for (const std::string& target : targets) {
            const std::string target_base = std::filesystem::path(target).filename().string();
            const std::string parent = std::filesystem::path(target).parent_path().string();
            of_a_target = of_a_target || (is_temp_name(base) && base.rfind("." + target_base + ".tmp-", 0) == 0 &&
                                          std::filesystem::path(name).parent_path().string() == parent);
        }
        if (!of_a_target)
            found.push_back(name);
    }
    return found;
}

class DurableWrites : public testing::Test {
protected:
    void SetUp() override { make_fixtures(root_ / "fixtures", 2u << 20); }

    // A fresh directory for one run of the scenario, set up.
    std::string fresh(const Scenario& s)
    {
        const std::string dir = root_ / ("run-" + std::to_string(++runs_));
        make_dir(dir);
        s.setup(dir);
        return dir;
    }

    TempDir root_;
    int runs_ = 0;
};

// ---- The order of the calls ----

struct TraceLine {
    std::string call;  // "fsync", "renameat", ...
    std::string text;
    std::size_t started = 0;  // how many calls had completed when this one began
};

// A call of one thread that another thread's call interrupted in the trace
// is written in two pieces ("PID call(args <unfinished ...>", later
// "PID <... call resumed>rest"); they are joined at the place of the second,
// where the call had completed.
std::vector<TraceLine> read_trace(const std::string& path)
{
    std::vector<TraceLine> lines;
    std::map<std::string, std::pair<std::string, std::size_t>> unfinished;  // by thread id
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        const std::string pid = line.substr(0, line.find(' '));
        static const std::string cut = " <unfinished ...>";
        if (line.size() > cut.size() && line.compare(line.size() - cut.size(), cut.size(), cut) == 0) {
            unfinished[pid] = {line.substr(0, line.size() - cut.size()), lines.size()};
            continue;
        }
        std::size_t started = lines.size();
        if (const std::size_t resumed = line.find(" resumed>"); resumed != std::string::npos &&
                                                                 line.find("<... ") != std::string::npos) {
            auto it = unfinished.find(pid);
            if (it == unfinished.end())
                continue;
            line = it->second.first + line.substr(resumed + 9);
            started = it->second.second;
            unfinished.erase(it);
        }
        // strace pads short calls to put their results in one column.
        for (std::size_t close = line.rfind(')'); close != std::string::npos && close > 0;
             close = line.rfind(')', close - 1)) {
            const std::size_t result = line.find_first_not_of(' ', close + 1);
            if (result != std::string::npos && result > close + 1 && line.compare(result, 2, "= ") == 0) {
                line.replace(close + 1, result - close - 1, " ");
                break;
            }
        }
        std::size_t start = line.find_first_not_of("0123456789 ");
        std::size_t paren = line.find('(', start);
        if (start == std::string::npos || paren == std::string::npos || line.find(") = ") == std::string::npos ||
            line.find(") = -1") != std::string::npos)
            continue;  // failed calls and signals prove nothing
        lines.push_back({line.substr(start, paren - start), line.substr(paren), started});
    }
    return lines;
}

// For every rename of one of our temporaries in the trace: the temporary was
// synced since it was made (its own fsync or fdatasync, or a syncfs) and the
// directory was synced after it (its fsync, or a syncfs). Returns the targets published, and what was
// wrong in *faults.
std::vector<std::string> check_publishing(const std::vector<TraceLine>& lines, std::vector<std::string>* faults)
{
    std::vector<std::string> published;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const TraceLine& l = lines[i];
        if (l.call != "renameat" && l.call != "renameat2")
            continue;
        // (3</dir>, ".name.tmp-XXXXXX", 3</dir>, "name"...
        const std::size_t open_dir = l.text.find('<'), close_dir = l.text.find('>');
        const std::size_t q1 = l.text.find('"'), q2 = l.text.find('"', q1 + 1);
        const std::size_t q3 = l.text.find('"', q2 + 1), q4 = l.text.find('"', q3 + 1);
        if (open_dir == std::string::npos || q4 == std::string::npos)
            continue;
        const std::string dir = l.text.substr(open_dir + 1, close_dir - open_dir - 1);
        const std::string temp = l.text.substr(q1 + 1, q2 - q1 - 1);
        const std::string target = l.text.substr(q3 + 1, q4 - q3 - 1);
        if (!is_temp_name(temp))
            continue;
        published.push_back(dir + "/" + target);
        const std::string temp_path = "<" + dir + "/" + temp + ">";
        std::size_t made = i;
        for (std::size_t j = 0; j < i; ++j)
            if (lines[j].text.find(temp_path) != std::string::npos) {
                made = j;
                break;
            }
        bool synced = false;
        for (std::size_t j = made; j < i && !synced; ++j)
            synced = lines[j].call == "syncfs" ||
                     ((lines[j].call == "fsync" || lines[j].call == "fdatasync") &&
                      lines[j].text.find(temp_path) != std::string::npos);
        bool directory_synced = false;
        for (std::size_t j = i + 1; j < lines.size() && !directory_synced; ++j)
            directory_synced = lines[j].call == "syncfs" ||
                               (lines[j].call == "fsync" && lines[j].text.find("<" + dir + ">") != std::string::npos);
        if (!synced)
            faults->push_back(temp + " renamed to " + target + " without a sync of its data");
        if (!directory_synced)
            faults->push_back(target + " renamed without a sync of " + dir + " after it");
    }
    return published;
}

// LeakSanitizer cannot run in a traced process: a sanitized build's leak
// check is off under strace (the variable means nothing to other builds).
constexpr const char* TRACED_ASAN = "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1";

TEST_F(DurableWrites, EveryPublishedFileIsSyncedBeforeItsRenameAndItsDirectoryAfter)
{
    const std::string strace = find_in_path("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    // KillNine below takes the scenarios by number.
    ASSERT_EQ(scenarios(root_ / "fixtures").size(), 7u);
    for (const Scenario& s : scenarios(root_ / "fixtures")) {
        SCOPED_TRACE(s.name);
        const std::string dir = fresh(s);
        const std::string trace = root_ / ("trace-" + std::to_string(runs_));
        Strings argv{strace, "-f", "-y", "-E", TRACED_ASAN, "-o", trace, "-e", "trace=openat,fsync,fdatasync,syncfs,rename,renameat,renameat2"};
        argv.insert(argv.end(), s.argv.begin(), s.argv.end());
        RunResult r = run_program_capture(argv, dir);
        EXPECT_TRUE(r.status == 0 || r.status == 3) << r.err;  // salvage of a lost entry says 3
        std::vector<std::string> faults;
        std::vector<std::string> published = check_publishing(read_trace(trace), &faults);
        EXPECT_EQ(faults, std::vector<std::string>{});
        for (const std::string& target : s.targets) {
            const std::string full = std::filesystem::canonical(dir + "/" + target).string();
            EXPECT_NE(std::find(published.begin(), published.end(), full), published.end())
                << full << " was not published by a rename of a temporary";
        }
    }
}

// For every "  PATH OK" line written to the terminal: the file at
// root/PATH was renamed into place before it, and a syncfs that began after
// that rename had returned before the line was written. Returns the paths
// of the lines checked, in their order, and what was wrong in *faults.
std::vector<std::string> check_lines_follow_syncs(const std::vector<TraceLine>& lines, const std::string& root,
                                                  std::vector<std::string>* faults)
{
    std::map<std::string, std::size_t> renamed;  // target: where its rename completed
    std::vector<std::string> told;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const TraceLine& l = lines[i];
        if (l.call == "renameat" || l.call == "renameat2") {
            // (3</dir>, ".name.tmp-XXXXXX", 3</dir>, "name"...
            const std::size_t open_dir = l.text.find('<'), close_dir = l.text.find('>');
            std::size_t q = l.text.find('"');
            for (int skip = 0; skip < 2 && q != std::string::npos; ++skip)
                q = l.text.find('"', q + 1);
            const std::size_t q4 = q == std::string::npos ? q : l.text.find('"', q + 1);
            if (open_dir == std::string::npos || q4 == std::string::npos)
                continue;
            renamed[l.text.substr(open_dir + 1, close_dir - open_dir - 1) + "/" + l.text.substr(q + 1, q4 - q - 1)] = i;
            continue;
        }
        // (1</dev/pts/N>, "  PATH OK\n", ...
        static const std::string ok = " OK\\n\"";
        const std::size_t quote = l.text.find("\"  ");
        const std::size_t end = l.text.find(ok);
        if (l.call != "write" || l.text.rfind("(1<", 0) != 0 || quote == std::string::npos || end == std::string::npos)
            continue;
        const std::string path = l.text.substr(quote + 3, end - quote - 3);
        told.push_back(path);
        auto rename = renamed.find(root + "/" + path);
        if (rename == renamed.end()) {
            faults->push_back(path + " told before its rename");
            continue;
        }
        bool synced = false;
        for (std::size_t j = rename->second + 1; j < i && !synced; ++j)
            synced = lines[j].call == "syncfs" && lines[j].started > rename->second;
        if (!synced)
            faults->push_back(path + " told before a sync that began after its rename");
    }
    return told;
}

// Extraction publishes a tree in several batches, each one's data synced
// before its renames and the renames synced before their lines: on a
// terminal, where each line is written as it is told, no line may come
// before the sync that makes its file durable. The lines are the same for
// every thread count.
TEST_F(DurableWrites, ExtractedFilesAreToldOnlyOnceTheirRenamesAreSynced)
{
    const std::string strace = find_in_path("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    // More directories than one batch holds, so that batches follow one
    // another, each synced while the next fills.
    const std::string src = root_ / "tree";
    std::vector<std::string> expected;
    for (int d = 0; d < 600; ++d) {
        char dir[16];
        std::snprintf(dir, sizeof dir, "d%03d", d);
        make_dir(src + "/" + dir);
        for (int f = 0; f < 2; ++f) {
            const std::string rel = std::string(dir) + "/f" + std::to_string(f);
            write_file(src + "/" + rel, "content of " + rel + "\n");
            expected.push_back("tree/" + rel);
        }
    }
    const std::string archive = root_ / "tree.ulvr";
    ASSERT_EQ(run_program_capture({ulvar_path(), "-c", "-0", "-y", src, archive}).status, 0);
    std::vector<std::string> first_told;
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("ULVAR_THREADS=") + threads);
        const std::string out = root_ / (std::string("out-") + threads);
        make_dir(out);
        const std::string trace = root_ / (std::string("lines-") + threads);
        PtyChild child = run_program_on_pty({strace, "-f", "-y", "-s", "4096", "-E", TRACED_ASAN, "-E",
                                             std::string("ULVAR_THREADS=") + threads, "-o", trace, "-e",
                                             "trace=renameat,renameat2,syncfs,write", ulvar_path(), "-d", "-y",
                                             archive, out},
                                            root_.path());
        ASSERT_EQ(child.status, 0) << child.raw;
        std::vector<std::string> faults;
        std::vector<std::string> told =
            check_lines_follow_syncs(read_trace(trace), std::filesystem::canonical(out).string(), &faults);
        EXPECT_EQ(faults, std::vector<std::string>{});
        EXPECT_EQ(told, expected);
        if (first_told.empty())
            first_told = told;
        EXPECT_EQ(told, first_told);
        for (const std::string& rel : expected)
            EXPECT_EQ(read_file(out + "/" + rel), "content of " + rel.substr(5) + "\n") << rel;
    }
}

// The repair of a damaged record is published as the repaired archive is.
TEST_F(DurableWrites, RewrittenRecordIsSyncedLikeEveryOtherFile)
{
    const std::string strace = find_in_path("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    const std::string dir = root_ / "fixtures";
    damage(dir + "/a.ulvr.parity");
    const std::string trace = root_ / "trace";
    RunResult r = run_program_capture(
        {strace, "-f", "-y", "-E", TRACED_ASAN, "-o", trace, "-e", "trace=openat,fsync,fdatasync,syncfs,renameat,renameat2", rescue_path(),
         "repair", "a.ulvr"},
        dir);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("a.ulvr.parity: rewritten"), std::string::npos) << r.out;
    std::vector<std::string> faults;
    std::vector<std::string> published = check_publishing(read_trace(trace), &faults);
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_EQ(published, std::vector<std::string>{std::filesystem::canonical(dir).string() + "/a.ulvr.parity"});
}

// ---- Real signals and kills ----

// Waits until a temporary of one of the targets exists in dir (the command
// is writing), or the process has ended; true in the first case.
bool wait_for_temporary(pid_t pid, const std::string& dir, const Strings& targets)
{
    for (int i = 0; i < 20000; ++i) {
        for (const std::string& target : targets) {
            const std::string parent = std::filesystem::path(dir + "/" + target).parent_path().string();
            if (!std::filesystem::exists(parent))
                continue;
            for (const std::string& name : temp_files_in(parent))
                if (name.rfind("." + std::filesystem::path(target).filename().string() + ".tmp-", 0) == 0)
                    return true;
        }
        if (waitpid(pid, nullptr, WNOHANG | WNOWAIT) == pid)
            return false;
        usleep(200);
    }
    return false;
}

TEST_F(DurableWrites, SignalsDuringTheRescueWritesLeaveNoTemporaryAndTheOldFile)
{
    std::mt19937 rng(2112);
    int signalled = 0;
    for (const Scenario& s : scenarios(root_ / "fixtures")) {
        if (s.argv[0] != rescue_path())
            continue;
        // A signal can come after the file was published and before the
        // program ended: then the target holds the whole new file.
        const std::string reference = fresh(s);
        ASSERT_TRUE(WIFEXITED(reap(spawn_quiet(s.argv, reference))));
        std::map<std::string, std::vector<uint8_t>> finished;
        for (const std::string& target : s.targets)
            finished[target] = read_bytes(reference + "/" + target);
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            for (int trial = 0; trial < 4; ++trial) {
                SCOPED_TRACE(s.name + ", signal " + std::to_string(signal_number) + ", trial " + std::to_string(trial));
                const std::string dir = fresh(s);
                const std::set<std::string> before = all_names(dir);
                std::map<std::string, std::vector<uint8_t>> old;
                for (const std::string& target : s.targets)
                    old[target] = read_bytes(dir + "/" + target);
                const pid_t pid = spawn_quiet(s.argv, dir);
                const bool writing = wait_for_temporary(pid, dir, s.targets);
                if (writing) {
                    usleep(rng() % 3000);
                    kill(pid, signal_number);
                }
                const int status = reap(pid);
                if (!writing || !WIFSIGNALED(status))
                    continue;  // it finished first: nothing to look at
                ++signalled;
                EXPECT_EQ(WTERMSIG(status), signal_number);
                // Cleaned up: the names are those of the setup, each target
                // the old file or the whole new one. (A repair in place
                // stopped after keeping the damaged copy leaves that second
                // name of the archive.)
                std::set<std::string> after = all_names(dir);
                after.erase("d.ulvr.damaged");
                EXPECT_EQ(after, before);
                for (const std::string& target : s.targets) {
                    const std::vector<uint8_t> now = read_bytes(dir + "/" + target);
                    EXPECT_TRUE(now == old[target] || now == finished[target]) << target;
                }
            }
        }
    }
    // Most runs must have been caught writing, or the test proved nothing.
    EXPECT_GE(signalled, 24);
}

// One scenario per test, so that the scenarios' trials run side by side.
class KillNine : public DurableWrites, public testing::WithParamInterface<int> {};

TEST_P(KillNine, LeavesTheOldFileOrTheNewOneAndOnlyDotNamedTemporaries)
{
    std::mt19937 rng(4242 + GetParam());
    constexpr int TRIALS = 20;
    {
        const Scenario s = scenarios(root_ / "fixtures").at(static_cast<std::size_t>(GetParam()));
        SCOPED_TRACE(s.name);
        // The old and the new state, and how long a whole run takes.
        const std::string reference = fresh(s);
        const std::set<std::string> names_before = all_names(reference);
        std::map<std::string, std::vector<uint8_t>> old_bytes, new_bytes;
        for (const std::string& target : s.targets)
            old_bytes[target] = read_bytes(reference + "/" + target);
        const auto start = std::chrono::steady_clock::now();
        const int whole = reap(spawn_quiet(s.argv, reference));
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(WIFEXITED(whole));
        for (const std::string& target : s.targets)
            new_bytes[target] = read_bytes(reference + "/" + target);
        std::set<std::string> expected = all_names(reference);
        expected.insert(names_before.begin(), names_before.end());
        int old_seen = 0, new_seen = 0;
        // Over half as long again as a whole run: some kills come after the
        // end, when the new file must be there whole. On a loaded machine a
        // run may take longer or shorter than the one timed, so while one
        // outcome has not been seen yet, further trials move the window.
        double window = 1.5;
        for (int trial = 0; trial < TRIALS || ((old_seen == 0 || new_seen == 0) && trial < 4 * TRIALS); ++trial) {
            SCOPED_TRACE("trial " + std::to_string(trial));
            if (trial >= TRIALS)
                window = new_seen == 0 ? window * 1.5 : window / 1.5;
            const std::string dir = fresh(s);
            const pid_t pid = spawn_quiet(s.argv, dir);
            const auto span = static_cast<uint64_t>(static_cast<double>(took.count()) * window) + 1;
            usleep(static_cast<useconds_t>(rng() % span));
            kill(pid, SIGKILL);
            reap(pid);
            for (const std::string& target : s.targets) {
                const std::vector<uint8_t> now = read_bytes(dir + "/" + target);
                const bool is_old = now == old_bytes[target], is_new = now == new_bytes[target];
                EXPECT_TRUE(is_old || is_new) << target << " is neither the old file nor the new one";
                old_seen += is_old && !is_new;
                new_seen += is_new;
            }
            EXPECT_EQ(strays(dir, expected, s.targets), std::vector<std::string>{});
            std::filesystem::remove_all(dir);
        }
        // Seen both ways over the trials: the kills fell inside the runs.
        EXPECT_GT(old_seen, 0);
        EXPECT_GT(new_seen, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(EachPublishingCommand, KillNine, testing::Range(0, 7));

// ---- A file-size limit on ulvar-rescue ----

TEST_F(DurableWrites, RescueUnderAFileSizeLimitReportsAnIoErrorAndLeavesNothing)
{
    for (const Scenario& s : scenarios(root_ / "fixtures")) {
        if (s.argv[0] != rescue_path())
            continue;
        SCOPED_TRACE(s.name);
        const std::string dir = fresh(s);
        const std::set<std::string> before = all_names(dir);
        std::map<std::string, std::vector<uint8_t>> old;
        for (const std::string& target : s.targets)
            old[target] = read_bytes(dir + "/" + target);
        RunResult r = run_program_with_file_limit(s.argv, 64 * 1024, dir);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind("ulvar-rescue: cannot write ", 0), 0u) << r.err;
        EXPECT_TRUE(r.err.size() > 16 && r.err.compare(r.err.size() - 17, 17, ": File too large\n") == 0) << r.err;
        EXPECT_EQ(all_names(dir), before);
        for (const std::string& target : s.targets)
            EXPECT_EQ(read_bytes(dir + "/" + target), old[target]) << target;
    }
}

// ---- What the published files keep ----

// A group other than the process's own that it may give a file: any group
// for root, else a supplementary one; -1 when there is none.
gid_t another_group()
{
    if (geteuid() == 0)
        return getegid() == 1 ? 2 : 1;
    gid_t groups[64];
    const int count = getgroups(64, groups);
    for (int i = 0; i < count; ++i)
        if (groups[i] != getegid())
            return groups[i];
    return static_cast<gid_t>(-1);
}

TEST_F(DurableWrites, RecordGetsTheArchiveBitsAndGroupAndRepairKeepsModeOwnerGroupAndTime)
{
    const std::string dir = root_ / "fixtures";
    const gid_t group = another_group();
    ASSERT_EQ(chmod((dir + "/d.ulvr").c_str(), 0640), 0);
    if (group != static_cast<gid_t>(-1)) {
        ASSERT_EQ(chown((dir + "/d.ulvr").c_str(), static_cast<uid_t>(-1), group), 0);
    }
    const uid_t owner = geteuid() == 0 ? 4242 : geteuid();
    if (geteuid() == 0) {
        ASSERT_EQ(chown((dir + "/d.ulvr").c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
    const timespec times[2] = {{1500000000, 0}, {1400000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/d.ulvr").c_str(), times, 0), 0);

    // The record of an archive of 0640: never readable by others, whatever
    // the umask would give a new file; its group is the archive's.
    ASSERT_EQ(chmod((dir + "/a.ulvr").c_str(), 0640), 0);
    if (group != static_cast<gid_t>(-1)) {
        ASSERT_EQ(chown((dir + "/a.ulvr").c_str(), static_cast<uid_t>(-1), group), 0);
    }
    const mode_t old_mask = umask(022);
    RunResult p = run_program_capture({rescue_path(), "protect", "-o", "a2.parity", "a.ulvr"}, dir);
    umask(old_mask);
    ASSERT_EQ(p.status, 0) << p.err;
    struct stat record;
    ASSERT_EQ(stat((dir + "/a2.parity").c_str(), &record), 0);
    EXPECT_EQ(record.st_mode & 07777, 0640u);
    if (group != static_cast<gid_t>(-1)) {
        EXPECT_EQ(record.st_gid, group);
    }

    RunResult r = run_program_capture({rescue_path(), "repair", "d.ulvr"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(dir + "/d.ulvr"), read_bytes(dir + "/a.ulvr"));
    struct stat repaired;
    ASSERT_EQ(stat((dir + "/d.ulvr").c_str(), &repaired), 0);
    EXPECT_EQ(repaired.st_mode & 07777, 0640u);
    EXPECT_EQ(repaired.st_uid, owner);
    if (group != static_cast<gid_t>(-1)) {
        EXPECT_EQ(repaired.st_gid, group);
    }
    EXPECT_EQ(repaired.st_mtim.tv_sec, 1400000000);
    EXPECT_EQ(repaired.st_mtim.tv_nsec, 987654321);
}

TEST_F(DurableWrites, RepairThroughASymbolicLinkRepairsTheFileItNamesAndKeepsTheLink)
{
    const std::string dir = root_ / "fixtures";
    make_dir(dir + "/store");
    std::filesystem::rename(dir + "/d.ulvr", dir + "/store/real.ulvr");
    ASSERT_EQ(symlink("store/real.ulvr", (dir + "/d.ulvr").c_str()), 0);
    const std::vector<uint8_t> damaged = read_bytes(dir + "/store/real.ulvr");
    RunResult r = run_program_capture({rescue_path(), "repair", "d.ulvr"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string last_line = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_EQ(last_line,
              "repaired d.ulvr: every byte restored (archive hash verified); the damaged file is kept as "
              "store/real.ulvr.damaged\n");
    EXPECT_EQ(kind_of(dir + "/d.ulvr"), static_cast<mode_t>(S_IFLNK));
    EXPECT_EQ(std::filesystem::read_symlink(dir + "/d.ulvr").string(), "store/real.ulvr");
    EXPECT_EQ(read_bytes(dir + "/store/real.ulvr"), read_bytes(dir + "/a.ulvr"));
    EXPECT_EQ(kind_of(dir + "/store/real.ulvr.damaged"), static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(read_bytes(dir + "/store/real.ulvr.damaged"), damaged);
    EXPECT_FALSE(path_exists(dir + "/d.ulvr.damaged"));
    EXPECT_EQ(temp_files_in(dir), std::vector<std::string>{});
    EXPECT_EQ(temp_files_in(dir + "/store"), std::vector<std::string>{});
}

}  // namespace
