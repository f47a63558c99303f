// The progress line of the programs, end to end on a pseudo-terminal. A run
// is made long by stopping the process (SIGSTOP) for longer than the line's
// delay once the run has begun, and letting it go on: the clock ran, so the
// line is drawn at once. Each transcript must read, without the drawings,
// exactly as the same run with plain pipes, with no byte written over a
// shown line; off a terminal, not one byte differs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_checks.h"
#include "progress_transcript.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

bool has_temp_file(const std::string& dir)
{
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = readdir(listing))
        found = found || is_temp_name(entry->d_name);
    closedir(listing);
    return found;
}

// Whether the process runs a second thread: it has started its work.
bool has_second_thread(pid_t pid)
{
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (tasks == nullptr)
        return false;
    int count = 0;
    while (dirent* entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count > 1;
}

// Stops the child for longer than the line's delay once `begun` says the run
// has started, then lets it go on.
PtyStep pause_once(std::function<bool(const std::string& raw)> begun)
{
    auto paused = std::make_shared<bool>(false);
    return [paused, begun](pid_t pid, int, const std::string& raw) {
        if (*paused || !begun(raw))
            return;
        *paused = true;
        kill(pid, SIGSTOP);
        std::this_thread::sleep_for(2300ms);
        kill(pid, SIGCONT);
    };
}

// pause_once, then once more a little later: whichever of the two comes
// after the run began (the first may come before it does) outlasts the
// line's delay while work is still left.
PtyStep pause_twice(std::function<bool(const std::string& raw)> begun)
{
    auto first = std::make_shared<bool>(false);
    auto second = std::make_shared<bool>(false);
    auto resumed = std::make_shared<std::chrono::steady_clock::time_point>();
    return [first, second, resumed, begun](pid_t pid, int, const std::string& raw) {
        if (*second || (!*first && !begun(raw)))
            return;
        if (*first && std::chrono::steady_clock::now() - *resumed < 300ms)
            return;
        (*first ? *second : *first) = true;
        kill(pid, SIGSTOP);
        std::this_thread::sleep_for(2300ms);
        kill(pid, SIGCONT);
        *resumed = std::chrono::steady_clock::now();
    };
}

// Runs a paused run until one draws: on a fast run the work may be over
// before the pause lands (files are read and encoded ahead on every
// thread), and such a run is run again, up to five times.
PtyChild run_until_drawn(const std::function<PtyChild()>& run, Transcript* t)
{
    PtyChild child;
    for (int attempt = 0; attempt < 5; ++attempt) {
        child = run();
        *t = parse_transcript(child.raw);
        if (!t->draws.empty())
            break;
    }
    return child;
}

std::string text_of(const std::vector<std::string>& faults)
{
    std::string all;
    for (const auto& fault : faults)
        all += "[" + fault + "]";
    return all;
}

class ProgressEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dir(dir_ / "in");
        // Incompressible data at the default level: lzip works hard on it.
        write_file(dir_ / "in/big.bin", random_bytes(2 << 20, 7));
        write_file(dir_ / "in/note\ttab.txt", std::string("a note\n"));
    }
    TempDir dir_;
};

TEST_F(ProgressEndToEnd, CreateDrawsAndReadsAsWithout)
{
    RunResult plain = run_ulvar({"-c", "-y", "in", "out.ulvr"}, dir_.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<uint8_t> plain_archive = read_bytes(dir_ / "out.ulvr");

    Transcript t;
    PtyChild child = run_until_drawn(
        [this] {
            return run_program_on_pty({ULVAR_BINARY, "-c", "-y", "in", "out.ulvr"}, dir_.path(),
                                      pause_once([](const std::string& raw) {
                                          return raw.find("  in// (dir)\n") != std::string::npos;
                                      }));
        },
        &t);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(t.output, plain.out + plain.err);
    EXPECT_TRUE(t.faults.empty()) << text_of(t.faults);
    EXPECT_FALSE(t.shown_at_end);
    ASSERT_FALSE(t.draws.empty());
    for (const std::string& draw : t.draws) {
        EXPECT_TRUE(is_progress_line(draw, "")) << draw;
        EXPECT_NE(draw.find(" / 2.0 MiB ("), std::string::npos) << draw;
    }
    // The line names the entry at its turn to be written: the directory
    // until the next one takes over, or either file, since files are read
    // and encoded ahead of the one being written.
    const std::string& front = t.draws.front();
    EXPECT_TRUE(front.ends_with("  in/") || front.ends_with("  in/big.bin") ||
                front.ends_with("  in/note\\011tab.txt"))
        << front;
    for (const std::string& draw : t.draws)
        EXPECT_EQ(draw.find('\t'), std::string::npos) << "a control byte in the line: " << draw;
    EXPECT_EQ(read_bytes(dir_ / "out.ulvr"), plain_archive);
}

// One large file at -9 is two members, the first of 64 MiB, which takes
// lzip many seconds: the line shows bytes compressed from its first
// drawing on, long before that member is whole. The run is killed once
// the first drawing is in.
TEST(ProgressOneLargeFile, MovesFromTheStart)
{
    TempDir dir;
    make_dir(dir / "in");
    write_file(dir / "in/huge.bin", random_bytes(70 << 20, 3));
    std::string first;
    PtyChild child = run_program_on_pty({ULVAR_BINARY, "-c", "-9", "-y", "in", "out.ulvr"}, dir.path(),
                                        [&first](pid_t pid, int, const std::string& raw) {
                                            Transcript t = parse_transcript(raw);
                                            if (first.empty() && !t.draws.empty()) {
                                                first = t.draws.front();
                                                kill(pid, SIGKILL);
                                            }
                                        });
    EXPECT_EQ(child.status, 128 + SIGKILL) << "the run ended before a drawing: " << child.raw;
    ASSERT_TRUE(is_progress_line(first, "")) << first;
    EXPECT_NE(first.find(" / 70.0 MiB ("), std::string::npos) << first;
    EXPECT_EQ(first.rfind("  0 B / ", 0), std::string::npos) << first;
    EXPECT_NE(first.find("in/huge.bin"), std::string::npos) << first;
}

// Only stderr is the terminal: stdout, on a pipe, is byte for byte the same,
// and the terminal gets nothing but drawings and their erasure.
TEST_F(ProgressEndToEnd, AppendWithStdoutOnAPipe)
{
    write_file(dir_ / "more.bin", random_bytes(4 << 20, 8));
    ASSERT_EQ(run_ulvar({"-c", "-y", "in/note\ttab.txt", "base.ulvr"}, dir_.path()).status, 0);
    const std::vector<uint8_t> base = read_bytes(dir_ / "base.ulvr");
    RunResult plain = run_ulvar({"-a", "base.ulvr", "more.bin"}, dir_.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<uint8_t> plain_archive = read_bytes(dir_ / "base.ulvr");
    write_file(dir_ / "base.ulvr", base);

    // The append encodes into a scratch file without a name, so its work is
    // seen by its threads.
    Transcript t;
    PtyChild child = run_until_drawn(
        [&] {
            write_file(dir_ / "base.ulvr", base);
            pid_t watched = -1;
            const PtyStep pause = pause_twice([&watched](const std::string&) { return has_second_thread(watched); });
            return run_program_on_pty({ULVAR_BINARY, "-a", "base.ulvr", "more.bin"}, dir_.path(),
                                      [&watched, &pause](pid_t pid, int master, const std::string& raw) {
                                          watched = pid;
                                          pause(pid, master, raw);
                                      },
                                      true);
        },
        &t);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.piped, plain.out);
    EXPECT_EQ(t.output, plain.err);
    ASSERT_FALSE(t.draws.empty());
    for (const std::string& draw : t.draws)
        EXPECT_TRUE(is_progress_line(draw, "more.bin")) << draw;
    EXPECT_FALSE(t.shown_at_end);
    EXPECT_EQ(read_bytes(dir_ / "base.ulvr"), plain_archive);
}

// The overwrite question during an extraction: the line is erased before it,
// not drawn while the answer is awaited, and the run reads as without it.
TEST_F(ProgressEndToEnd, ExtractErasesBeforeTheQuestionAndWaits)
{
    // A large first entry (stored, so decoding it takes a moment), then one
    // that exists at the destination.
    make_dir(dir_ / "tree");
    write_file(dir_ / "tree/a.bin", random_bytes(48 << 20, 9));
    write_file(dir_ / "tree/b.txt", std::string("new\n"));
    ASSERT_EQ(run_ulvar({"-c", "-0", "-y", "tree", "t.ulvr"}, dir_.path()).status, 0);
    for (const char* dest : {"dest", "plain"}) {
        make_dir(dir_ / (std::string(dest) + "/tree"));
        write_file(dir_ / (std::string(dest) + "/tree/b.txt"), std::string("old\n"));
    }
    RunResult plain = run_ulvar({"-d", "t.ulvr", "plain"}, dir_.path(), "y\n");
    ASSERT_EQ(plain.status, 0) << plain.err;

    const std::string question = "ulvar: dest/tree/b.txt exists. Overwrite? [y/N] ";
    bool paused = false;
    QuestionAnswerer answerer{question, 600ms, "y\n"};
    PtyChild child = run_program_on_pty(
        {ULVAR_BINARY, "-d", "t.ulvr", "dest"}, dir_.path(),
        [&](pid_t pid, int master, const std::string& raw) {
            if (!paused) {
                if (raw.find("  tree// (dir)\n") != std::string::npos) {
                    paused = true;
                    kill(pid, SIGSTOP);
                    std::this_thread::sleep_for(2300ms);
                    kill(pid, SIGCONT);
                }
                return;
            }
            answerer.step(master, raw);
        });
    ASSERT_TRUE(answerer.answered) << child.raw;
    EXPECT_FALSE(answerer.written_while_waiting) << "written while the answer was awaited";
    EXPECT_EQ(child.status, 0);
    Transcript t = parse_transcript(child.raw);
    EXPECT_TRUE(t.faults.empty()) << text_of(t.faults);
    // Without the drawings: stdout and stderr in the order they were written.
    EXPECT_EQ(t.output, "  tree// (dir)\n  tree/a.bin OK\n" + question + "  tree/b.txt OK\n");
    EXPECT_EQ(plain.out, "  tree// (dir)\n  tree/a.bin OK\n  tree/b.txt OK\n");
    ASSERT_FALSE(t.draws.empty());
    EXPECT_LT(t.draw_at.front(), t.output.find(question)) << "no line was shown before the question";
    for (std::size_t i = 0; i < t.draws.size(); ++i) {
        EXPECT_TRUE(is_progress_line(t.draws[i], "")) << t.draws[i];
        EXPECT_TRUE(t.draw_at[i] == 0 || t.output[t.draw_at[i] - 1] == '\n')
            << "drawn in the middle of a line: " << t.draws[i];
    }
    EXPECT_EQ(read_file(dir_ / "dest/tree/b.txt"), "new\n");
    EXPECT_EQ(read_bytes(dir_ / "dest/tree/a.bin"), read_bytes(dir_ / "tree/a.bin"));
}

// Off a terminal a long run prints exactly what a short one does.
TEST_F(ProgressEndToEnd, NoTerminalNoExtraByte)
{
    RunResult quick = run_ulvar({"-c", "-y", "in", "quick.ulvr"}, dir_.path());
    ASSERT_EQ(quick.status, 0);

    // The same run, stopped past the delay while it writes the archive.
    int out_pipe[2], err_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    ASSERT_EQ(pipe(err_pipe), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (chdir(dir_.path().c_str()) != 0)
            _exit(126);
        execl(ULVAR_BINARY, ULVAR_BINARY, "-c", "-y", "in", "slow.ulvr", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!has_temp_file(dir_.path()) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(2300ms);
    kill(pid, SIGCONT);
    std::string out, err;
    drain_pipes(out_pipe[0], err_pipe[0], &out, &err);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string expected_out = quick.out;
    std::size_t name = expected_out.find("quick.ulvr");
    ASSERT_NE(name, std::string::npos);
    expected_out.replace(name, 10, "slow.ulvr");
    EXPECT_EQ(out, expected_out);
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_bytes(dir_ / "slow.ulvr"), read_bytes(dir_ / "quick.ulvr"));
}

// More than one thread: the progress line's own has started, and with it the
// run (the programs start their worker threads only after it).
struct RescueCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* file;     // a file named in the line ("" any)
    const char* written;  // the file the verb writes, compared with the plain run's
};

void PrintTo(const RescueCase& c, std::ostream* out)
{
    *out << c.name;
}

// An archive with its record, and a copy with three zeroed 8 KiB runs, which
// the record repairs and ulvar's own codes do not.
class RescueProgress : public ::testing::TestWithParam<RescueCase> {
protected:
    void SetUp() override
    {
        make_dir(dir_ / "in");
        write_file(dir_ / "in/a.bin", random_bytes(96 << 20, 10));
        ASSERT_EQ(run_ulvar({"-c", "-0", "-y", "in", "a.ulvr"}, dir_.path()).status, 0);
        ASSERT_EQ(run_program_capture({ULVAR_RESCUE_BINARY, "protect", "-p", "7", "a.ulvr"}, dir_.path()).status,
                  0);
        std::vector<uint8_t> damaged = read_bytes(dir_ / "a.ulvr");
        for (std::size_t at : {std::size_t{1} << 20, std::size_t{20} << 20, std::size_t{50} << 20})
            std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(at),
                      damaged.begin() + static_cast<std::ptrdiff_t>(at + 8192), 0);
        write_file(dir_ / "d.ulvr", damaged);
    }
    TempDir dir_;
};

TEST_P(RescueProgress, DrawsAndReadsAsWithout)
{
    const RescueCase& c = GetParam();
    std::vector<std::string> argv{ULVAR_RESCUE_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult plain = run_program_capture(argv, dir_.path());
    EXPECT_EQ(plain.status, c.status) << plain.err;
    EXPECT_EQ(plain.err, "");
    std::vector<uint8_t> plain_output;
    if (*c.written != '\0') {
        plain_output = read_bytes(dir_ / c.written);
        unlink((dir_ / c.written).c_str());
    }

    // The pause needs the run caught while it works: a run that ended
    // between two looks (a fast verify on a busy machine), or was paused
    // before its progress clock started and then ended within the delay,
    // is run again.
    PtyChild child;
    Transcript t;
    bool paused = false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (*c.written != '\0')
            unlink((dir_ / c.written).c_str());
        paused = false;
        child = run_program_on_pty(argv, dir_.path(), [&paused](pid_t pid, int, const std::string&) {
            if (paused || !has_second_thread(pid))
                return;
            paused = true;
            kill(pid, SIGSTOP);
            std::this_thread::sleep_for(2300ms);
            kill(pid, SIGCONT);
        });
        t = parse_transcript(child.raw);
        if (paused && !t.draws.empty())
            break;
    }
    ASSERT_TRUE(paused) << "the run was never caught while it worked";
    EXPECT_EQ(child.status, c.status);
    EXPECT_EQ(t.output, plain.out);
    EXPECT_TRUE(t.faults.empty()) << text_of(t.faults);
    EXPECT_FALSE(t.shown_at_end);
    EXPECT_FALSE(t.draws.empty());
    for (const std::string& draw : t.draws)
        EXPECT_TRUE(is_progress_line(draw, c.file)) << draw;
    if (*c.written != '\0') {
        EXPECT_EQ(read_bytes(dir_ / c.written), plain_output);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, RescueProgress,
    ::testing::Values(
        RescueCase{"protect", {"protect", "-p", "7", "-o", "b.parity", "a.ulvr"}, 0, "a.ulvr", "b.parity"},
        RescueCase{"verify_intact", {"verify", "a.ulvr"}, 0, "", ""},
        RescueCase{"verify_damaged", {"verify", "-R", "a.ulvr.parity", "d.ulvr"}, 3, "d.ulvr", ""},
        RescueCase{"repair", {"repair", "-R", "a.ulvr.parity", "-o", "f.ulvr", "d.ulvr"}, 0, "d.ulvr", "f.ulvr"},
        RescueCase{"salvage", {"salvage", "d.ulvr", "s.ulvr"}, 3, "d.ulvr", "s.ulvr"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
