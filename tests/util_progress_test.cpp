// The progress line: its pieces (sizes, durations, escaping, fitting the
// width) as pure functions, and its behaviour on a real pseudo-terminal: the
// child process runs a scripted job with the progress module while the test
// reads the terminal's bytes. The transcript is parsed into the program's own
// output and the progress drawings, and must show that nothing appears
// before the delay, that every line the program prints is preceded by an
// erase, that a question stands alone until it is answered, that the line
// fits the terminal, and that off a terminal not one byte changes.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util/progress.h"

using namespace std::chrono_literals;

namespace {

TEST(ProgressPieces, Sizes)
{
    const std::vector<std::pair<uint64_t, std::string>> cases{
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {5ull << 30, "5.0 GiB"},
        {1ull << 40, "1.0 TiB"},
        {1ull << 50, "1024.0 TiB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(progress_size(bytes), text) << bytes;
}

TEST(ProgressPieces, Durations)
{
    const std::vector<std::pair<uint64_t, std::string>> cases{
        {0, "0:00"}, {9, "0:09"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {90061, "25:01:01"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(progress_duration(seconds), text) << seconds;
}

TEST(ProgressPieces, EscapesWhatATerminalWouldObey)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"photos/a.jpg", "photos/a.jpg"},
        {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},                  // é
        {"\xe2\x82\xac", "\xe2\x82\xac"},                // €
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},        // U+1F600
        {"c1\xc2\x9b", "c1\\xc2\\x9b"},                  // U+009B, a CSI to some terminals
        {"lone\x9b", "lone\\x9b"},
        {"bad\xff", "bad\\xff"},
        {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        {"cut\xe2\x82", "cut\\xe2\\x82"},
        {"beyond\xf4\x90\x80\x80", "beyond\\xf4\\x90\\x80\\x80"},
        {std::string("nul\0x", 5), "nul\\x00x"},
    };
    for (const auto& [name, shown] : cases)
        EXPECT_EQ(progress_escape(name), shown) << name;
}

TEST(ProgressPieces, Lines)
{
    struct Case {
        uint64_t done, total;
        double seconds;
        std::string file;
        int width;
        std::string line;
    };
    const std::vector<Case> cases{
        {0, 0, 0, "", 80, "  0 B  0 B/s"},
        {3 << 20, 0, 2, "a", 80, "  3.0 MiB  1.5 MiB/s  a"},
        {1 << 20, 4 << 20, 2, "photos/a.jpg", 80,
         "  1.0 MiB / 4.0 MiB (25%)  512.0 KiB/s  ETA 0:06  photos/a.jpg"},
        // Rounded up: 1.5 s left shows as 0:02; a total passed shows 100%.
        {2048, 3072, 2, "x", 80, "  2.0 KiB / 3.0 KiB (66%)  1.0 KiB/s  ETA 0:01  x"},
        {5000, 4000, 1, "x", 80, "  4.9 KiB / 3.9 KiB (100%)  4.9 KiB/s  ETA 0:00  x"},
        // The name keeps its end when the terminal is narrow (59 columns
        // used of 60)...
        {1 << 20, 4 << 20, 2, "photos/2024/holiday/beach.jpg", 60,
         "  1.0 MiB / 4.0 MiB (25%)  512.0 KiB/s  ETA 0:06  ...ch.jpg"},
        // ... counting characters outside ASCII as two columns ...
        {1 << 20, 4 << 20, 2, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 60,
         "  1.0 MiB / 4.0 MiB (25%)  512.0 KiB/s  ETA 0:06  ...\xc3\xa9\xc3\xa9\xc3\xa9"},
        // ... and is left out when it has no room; escaped names fit too.
        {1 << 20, 4 << 20, 2, "photos/a.jpg", 56, "  1.0 MiB / 4.0 MiB (25%)  512.0 KiB/s  ETA 0:06"},
        {1 << 20, 4 << 20, 2, "new\nline", 80,
         "  1.0 MiB / 4.0 MiB (25%)  512.0 KiB/s  ETA 0:06  new\\x0aline"},
        // A terminal narrower than the figures: cut, never wrapped.
        {1 << 20, 4 << 20, 2, "a", 20, "  1.0 MiB / 4.0 MiB"},
    };
    for (const Case& c : cases) {
        std::string line = progress_line(c.done, c.total, c.seconds, c.file, c.width);
        EXPECT_EQ(line, c.line) << c.file << " at " << c.width;
    }
}

// What a terminal received, taken apart: the program's own bytes, and each
// progress drawing ("\r" + text). An erase is "\r", spaces, "\r".
struct Transcript {
    std::string output;               // the program's bytes, in order
    std::vector<std::string> draws;   // texts of the drawings, padding removed
    std::vector<std::size_t> draw_at; // output.size() when each was drawn
    std::vector<std::string> faults;  // program bytes written over a shown line
    bool shown_at_end = false;
};

Transcript parse(const std::string& raw)
{
    Transcript t;
    bool shown = false;
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] != '\r') {
            if (shown) {
                t.faults.push_back(raw.substr(i, 40));
                shown = false;
            }
            t.output += raw[i++];
            continue;
        }
        std::size_t end = raw.find_first_of("\r\n", i + 1);
        std::string segment = raw.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
        bool blank = segment.find_first_not_of(' ') == std::string::npos;
        if (blank && end != std::string::npos && raw[end] == '\r') {
            shown = false;
            i = end + 1;
            continue;
        }
        std::size_t last = segment.find_last_not_of(' ');
        t.draws.push_back(segment.substr(0, last + 1));
        t.draw_at.push_back(t.output.size());
        shown = true;
        i = end == std::string::npos ? raw.size() : end;
    }
    t.shown_at_end = shown;
    return t;
}

// A drawing of the line for `file`, nothing else appended.
bool is_progress_line(const std::string& text, const std::string& file)
{
    const std::string size = R"([0-9]+(\.[0-9])? (B|KiB|MiB|GiB|TiB))";
    std::string escaped = std::regex_replace(file, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return std::regex_match(text, std::regex("  " + size + "( / " + size + R"( \([0-9]+%\))?  )" + size +
                                             "/s(  ETA [0-9]+:[0-9][0-9])?(  " + escaped + ")?"));
}

struct Child {
    std::string raw;  // every byte the terminal (or the pipes) received
    int status = -1;
};

using Step = std::function<void(int master, const std::string& raw)>;

// Runs body in a child whose stdin, stdout and stderr are a pseudo-terminal
// (raw: no echo, no CR insertion) of the given width; with piped_stdout,
// stdout goes to a pipe read into it instead. step is called with everything
// the terminal gave so far after each read and every 10 ms, and may write to
// the terminal.
Child run_on_pty(const std::function<int()>& body, int columns = 200, const Step& step = nullptr,
                 std::string* piped_stdout = nullptr)
{
    std::fflush(stdout);
    std::fflush(stderr);
    int out_pipe[2] = {-1, -1};
    if (piped_stdout != nullptr && pipe(out_pipe) != 0)
        throw std::runtime_error("pipe failed");
    termios mode{};
    cfmakeraw(&mode);
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &mode, &size);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        if (piped_stdout != nullptr) {
            dup2(out_pipe[1], 1);
            close(out_pipe[0]);
            close(out_pipe[1]);
        }
        std::exit(body());
    }
    if (piped_stdout != nullptr)
        close(out_pipe[1]);
    Child child;
    pollfd fds[2] = {{master, POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
    int open_count = piped_stdout != nullptr ? 2 : 1;
    char chunk[4096];
    while (open_count > 0) {
        int ready = poll(fds, piped_stdout != nullptr ? 2 : 1, 10);
        for (int i = 0; ready > 0 && i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                (i == 0 ? child.raw : *piped_stdout).append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // The terminal reports EIO once the child has closed it.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
        if (step && fds[0].fd >= 0)
            step(master, child.raw);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return child;
}

// Runs body with stdout and stderr on pipes, stdin empty.
Child run_on_pipes(const std::function<int()>& body, std::string* out, std::string* err)
{
    std::fflush(stdout);
    std::fflush(stderr);
    int o[2], e[2];
    if (pipe(o) != 0 || pipe(e) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(o[1], 1);
        dup2(e[1], 2);
        for (int fd : {o[0], o[1], e[0], e[1]})
            close(fd);
        std::exit(body());
    }
    close(o[1]);
    close(e[1]);
    char chunk[4096];
    for (auto [fd, text] : {std::pair{o[0], out}, std::pair{e[0], err}}) {
        ssize_t got;
        while ((got = read(fd, chunk, sizeof chunk)) > 0)
            text->append(chunk, static_cast<std::size_t>(got));
        close(fd);
    }
    Child child;
    int status = 0;
    waitpid(pid, &status, 0);
    child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return child;
}

const ProgressTiming FAST{100ms, 20ms};

// A job of 1000 bytes over about `duration`, on one file, that prints
// stdout and stderr lines along the way.
int scripted_job(std::chrono::milliseconds duration, bool with_lines)
{
    progress_init();
    progress_begin(1000, FAST);
    progress_file("dir/a\x1b" "b.txt");
    const int steps = 20;
    for (int i = 0; i < steps; ++i) {
        std::this_thread::sleep_for(duration / steps);
        progress_add(1000 / steps);
        if (with_lines && i % 5 == 4) {
            std::printf("  out %d\n", i);
            std::fprintf(stderr, "job: err %d\n", i);
        }
    }
    progress_end();
    std::printf("done\n");
    return 0;
}

std::string expected_job_output(bool with_lines)
{
    std::string text;
    for (int i = 4; with_lines && i < 20; i += 5)
        text += "  out " + std::to_string(i) + "\njob: err " + std::to_string(i) + "\n";
    return text + "done\n";
}

TEST(ProgressTerminal, ShortRunShowsNothing)
{
    Child child = run_on_pty([] { return scripted_job(40ms, true); });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.raw, expected_job_output(true));
}

TEST(ProgressTerminal, LongRunDrawsAndErasesBeforeEveryLine)
{
    auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration first_draw{};
    Child child = run_on_pty([] { return scripted_job(600ms, true); }, 200,
                             [&](int, const std::string& raw) {
                                 if (first_draw == first_draw.zero() && raw.find('\r') != std::string::npos)
                                     first_draw = std::chrono::steady_clock::now() - started;
                             });
    EXPECT_EQ(child.status, 0);
    Transcript t = parse(child.raw);
    EXPECT_EQ(t.output, expected_job_output(true));
    EXPECT_TRUE(t.faults.empty()) << t.faults.front();
    EXPECT_FALSE(t.shown_at_end);
    // Drawn after the delay, at most once per interval (plus slack for
    // scheduling), and only lines of the expected form.
    EXPECT_GE(first_draw, 100ms);
    ASSERT_GE(t.draws.size(), 5u);
    EXPECT_LE(t.draws.size(), 600u / 20u + 2u);
    for (const std::string& draw : t.draws)
        EXPECT_TRUE(is_progress_line(draw, "dir/a\\x1bb.txt")) << draw;
    EXPECT_EQ(child.raw.find('\x1b'), std::string::npos) << "a raw escape byte reached the terminal";
    EXPECT_NE(t.draws.back().find(" / 1000 B ("), std::string::npos) << t.draws.back();
}

TEST(ProgressTerminal, FitsANarrowTerminal)
{
    Child child = run_on_pty([] { return scripted_job(400ms, false); }, 40);
    Transcript t = parse(child.raw);
    ASSERT_FALSE(t.draws.empty());
    for (const std::string& draw : t.draws)
        EXPECT_LE(draw.size(), 39u) << draw;
    // Every erase covers exactly what was drawn, so no character is left.
    EXPECT_EQ(t.output, expected_job_output(false));
}

// A question printed without a line end: the line is erased before it, not
// drawn again while the answer is awaited, and drawn again only after the
// program's next line end.
TEST(ProgressTerminal, QuestionStandsAloneUntilAnswered)
{
    const std::string question = "job: f exists. Overwrite? [y/N] ";
    std::size_t bytes_at_question = 0;
    bool answered = false;
    std::chrono::steady_clock::time_point asked{};
    Child child = run_on_pty(
        [] {
            progress_init();
            progress_begin(100, FAST);
            progress_file("f");
            std::this_thread::sleep_for(300ms);
            progress_add(50);
            std::fprintf(stderr, "job: f exists. Overwrite? [y/N] ");
            std::fflush(stderr);
            char answer[64] = {};
            if (std::fgets(answer, sizeof answer, stdin) == nullptr)
                return 9;
            std::printf("  f %s\n", answer[0] == 'y' ? "replaced" : "skipped");
            std::this_thread::sleep_for(300ms);
            progress_end();
            return 0;
        },
        200,
        [&](int master, const std::string& raw) {
            if (answered)
                return;
            if (bytes_at_question == 0) {
                if (raw.size() >= question.size() &&
                    raw.compare(raw.size() - question.size(), question.size(), question) == 0) {
                    bytes_at_question = raw.size();
                    asked = std::chrono::steady_clock::now();
                }
                return;
            }
            // Ten redraw intervals with the question on screen.
            if (std::chrono::steady_clock::now() - asked >= 200ms) {
                EXPECT_EQ(raw.size(), bytes_at_question) << "drawn while the answer was awaited";
                ssize_t wrote = write(master, "y\n", 2);
                EXPECT_EQ(wrote, 2);
                answered = true;
            }
        });
    ASSERT_TRUE(answered) << child.raw;
    EXPECT_EQ(child.status, 0);
    Transcript t = parse(child.raw);
    EXPECT_EQ(t.output, question + "  f replaced\n");
    EXPECT_TRUE(t.faults.empty()) << t.faults.front();
    // Drawn before the question (and erased), and again after the answer's line.
    ASSERT_FALSE(t.draws.empty());
    EXPECT_EQ(t.draw_at.front(), 0u);
    EXPECT_EQ(t.draw_at.back(), t.output.size());
    for (std::size_t at : t.draw_at)
        EXPECT_TRUE(at == 0 || at == t.output.size()) << "drawn in the middle of a line, at " << at;
}

// With stdout on a pipe, only stderr is the terminal: stdout is untouched.
TEST(ProgressTerminal, PipedStdoutIsUntouched)
{
    std::string piped;
    Child child = run_on_pty([] { return scripted_job(400ms, true); }, 200, nullptr, &piped);
    EXPECT_EQ(child.status, 0);
    std::string out_lines;
    for (int i = 4; i < 20; i += 5)
        out_lines += "  out " + std::to_string(i) + "\n";
    EXPECT_EQ(piped, out_lines + "done\n");
    Transcript t = parse(child.raw);
    EXPECT_FALSE(t.draws.empty());
    EXPECT_TRUE(t.faults.empty()) << t.faults.front();
    std::string err_lines;
    for (int i = 4; i < 20; i += 5)
        err_lines += "job: err " + std::to_string(i) + "\n";
    EXPECT_EQ(t.output, err_lines);
}

// A run that ends through exit() in the middle leaves no line behind, and the
// program's buffered output still arrives.
TEST(ProgressTerminal, ExitInTheMiddleErasesTheLine)
{
    Child child = run_on_pty([] {
        progress_init();
        progress_begin(100, FAST);
        std::this_thread::sleep_for(300ms);
        std::fputs("partial", stdout);  // buffered, no line end
        std::exit(3);
        return 0;
    });
    EXPECT_EQ(child.status, 3);
    Transcript t = parse(child.raw);
    EXPECT_FALSE(t.draws.empty());
    EXPECT_FALSE(t.shown_at_end);
    EXPECT_EQ(t.output, "partial");
}

// Off a terminal nothing changes: the bytes are those of the job's prints.
TEST(ProgressTerminal, NoTerminalNoChange)
{
    std::string out, err;
    Child child = run_on_pipes([] { return scripted_job(400ms, true); }, &out, &err);
    EXPECT_EQ(child.status, 0);
    std::string out_lines, err_lines;
    for (int i = 4; i < 20; i += 5) {
        out_lines += "  out " + std::to_string(i) + "\n";
        err_lines += "job: err " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(out, out_lines + "done\n");
    EXPECT_EQ(err, err_lines);
}

}  // namespace
