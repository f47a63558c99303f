// The progress line: its pieces (durations, escaping, fitting the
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
#include <string>
#include <thread>
#include <vector>

#include "progress_transcript.h"
#include "test_support.h"
#include "util/progress.h"

using namespace std::chrono_literals;

namespace {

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
        {"a\nb\rc\td", "a\\012b\\015c\\011d"},
        {"\x1b[2Jclear", "\\033[2Jclear"},
        {"del\x7f", "del\\177"},
        {"back\\slash", "back\\slash"},              // as printed paths keep it
        {"caf\xc3\xa9", "caf\xc3\xa9"},                  // é
        {"\xe2\x82\xac", "\xe2\x82\xac"},                // €
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},        // U+1F600
        {"c1\xc2\x9b", "c1\\302\\233"},                // U+009B, a CSI to some terminals
        {"lone\x9b", "lone\\233"},
        {"bad\xff", "bad\\377"},
        {"overlong\xc0\xaf", "overlong\\300\\257"},
        {"surrogate\xed\xa0\x80", "surrogate\\355\\240\\200"},
        {"cut\xe2\x82", "cut\\342\\202"},
        {"beyond\xf4\x90\x80\x80", "beyond\\364\\220\\200\\200"},
        {std::string("nul\0x", 5), "nul\\000x"},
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
         "  1.0 MiB / 4.0 MiB (25%)  512.0 KiB/s  ETA 0:06  new\\012line"},
        // A terminal narrower than the figures: cut, never wrapped.
        {1 << 20, 4 << 20, 2, "a", 20, "  1.0 MiB / 4.0 MiB"},
    };
    for (const Case& c : cases) {
        std::string line = progress_line(c.done, c.total, c.seconds, c.file, c.width);
        EXPECT_EQ(line, c.line) << c.file << " at " << c.width;
    }
}

// The oracle the terminal tests rely on: a drawing is recognised, and
// anything written after it or instead of it is not.
TEST(ProgressPieces, TranscriptsTellDrawingsApart)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {"  0 B  0 B/s", true},
        {"  1.0 MiB / 4.0 MiB (25%)  512.0 KiB/s  ETA 0:06  f", true},
        {"  1.0 MiB / 4.0 MiB (25%)  512.0 KiB/s  ETA 1:00:06", true},
        {"  1.0 MiB / 4.0 MiB (25%)  512.0 KiB/s  ETA 0:06  f  tail", false},
        {"  1.0 MiB / 4.0 MiB (25%)  512.0 KiB/s  ETA 0:06f", false},
        {"  1.0 MiB / 4.0 MiB  512.0 KiB/s", false},
        {"  out 4", false},
        {"job: err 4", false},
    };
    for (const auto& [text, drawn] : cases)
        EXPECT_EQ(is_progress_line(text, text.find("  f") != std::string::npos ? "f" : ""), drawn) << text;
    EXPECT_FALSE(is_progress_line("  1.0 MiB  1.0 MiB/s  g", "f"));

    Transcript t = parse_transcript("a\n\r  1 B  1 B/s\r    \rb\n\r  2 B  2 B/s  x\n");
    EXPECT_EQ(t.output, "a\nb\n\n");
    EXPECT_EQ(t.draws, (std::vector<std::string>{"  1 B  1 B/s", "  2 B  2 B/s  x"}));
    EXPECT_EQ(t.draw_at, (std::vector<std::size_t>{2, 4}));
    EXPECT_EQ(t.faults, std::vector<std::string>{"\n"}) << "a line end written over a shown line";
    EXPECT_FALSE(t.shown_at_end);
}

// Runs body with stdout and stderr on pipes, stdin empty.
int run_on_pipes(const std::function<int()>& body, std::string* out, std::string* err)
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
    drain_pipes(o[0], e[0], out, err);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
    PtyChild child = run_on_pty([] { return scripted_job(40ms, true); });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.raw, expected_job_output(true));
}

TEST(ProgressTerminal, LongRunDrawsAndErasesBeforeEveryLine)
{
    auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration first_draw{};
    PtyChild child = run_on_pty([] { return scripted_job(600ms, true); }, 200,
                             [&](pid_t, int, const std::string& raw) {
                                 if (first_draw == first_draw.zero() && raw.find('\r') != std::string::npos)
                                     first_draw = std::chrono::steady_clock::now() - started;
                             });
    EXPECT_EQ(child.status, 0);
    Transcript t = parse_transcript(child.raw);
    EXPECT_EQ(t.output, expected_job_output(true));
    EXPECT_TRUE(t.faults.empty()) << t.faults.front();
    EXPECT_FALSE(t.shown_at_end);
    // Drawn after the delay, at most once per interval (plus slack for
    // scheduling), and only lines of the expected form.
    EXPECT_GE(first_draw, 100ms);
    ASSERT_GE(t.draws.size(), 5u);
    EXPECT_LE(t.draws.size(), 600u / 20u + 2u);
    for (const std::string& draw : t.draws)
        EXPECT_TRUE(is_progress_line(draw, "dir/a\\033b.txt")) << draw;
    EXPECT_EQ(child.raw.find('\x1b'), std::string::npos) << "a raw escape byte reached the terminal";
    EXPECT_NE(t.draws.back().find(" / 1000 B ("), std::string::npos) << t.draws.back();
}

TEST(ProgressTerminal, FitsANarrowTerminal)
{
    PtyChild child = run_on_pty([] { return scripted_job(400ms, false); }, 40);
    Transcript t = parse_transcript(child.raw);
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
    // Ten redraw intervals with the question on screen.
    QuestionAnswerer answerer{question, 200ms, "y\n"};
    PtyChild child = run_on_pty(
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
        [&](pid_t, int master, const std::string& raw) { answerer.step(master, raw); });
    ASSERT_TRUE(answerer.answered) << child.raw;
    EXPECT_FALSE(answerer.written_while_waiting) << "drawn while the answer was awaited";
    EXPECT_EQ(child.status, 0);
    Transcript t = parse_transcript(child.raw);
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
    PtyChild child = run_on_pty([] { return scripted_job(400ms, true); }, 200, nullptr, true);
    const std::string& piped = child.piped;
    EXPECT_EQ(child.status, 0);
    std::string out_lines;
    for (int i = 4; i < 20; i += 5)
        out_lines += "  out " + std::to_string(i) + "\n";
    EXPECT_EQ(piped, out_lines + "done\n");
    Transcript t = parse_transcript(child.raw);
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
    PtyChild child = run_on_pty([] {
        progress_init();
        progress_begin(100, FAST);
        std::this_thread::sleep_for(300ms);
        std::fputs("partial", stdout);  // buffered, no line end
        std::exit(3);
        return 0;
    });
    EXPECT_EQ(child.status, 3);
    Transcript t = parse_transcript(child.raw);
    EXPECT_FALSE(t.draws.empty());
    EXPECT_FALSE(t.shown_at_end);
    EXPECT_EQ(t.output, "partial");
}

// Off a terminal nothing changes: the bytes are those of the job's prints.
TEST(ProgressTerminal, NoTerminalNoChange)
{
    std::string out, err;
    int status = run_on_pipes([] { return scripted_job(400ms, true); }, &out, &err);
    EXPECT_EQ(status, 0);
    std::string out_lines, err_lines;
    for (int i = 4; i < 20; i += 5) {
        out_lines += "  out " + std::to_string(i) + "\n";
        err_lines += "job: err " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(out, out_lines + "done\n");
    EXPECT_EQ(err, err_lines);
}

}  // namespace
