// Reading what a terminal received from a program that shows a progress
// line: a child runs on a pseudo-terminal, and its bytes are taken apart into
// the program's own output and the line's drawings.
//
// A drawing is "\r" and the line's text (padded with spaces over a longer
// line before it); an erase is "\r", spaces, "\r". The programs print no
// "\r" of their own, and the terminal is raw (no echo, no CR inserted), so
// the grammar is unambiguous: any byte of the program that arrives while a
// drawing stands on the terminal is a fault (it would be written over it).
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

struct Transcript {
    std::string output;                // the program's bytes, in order
    std::vector<std::string> draws;    // texts of the drawings, padding removed
    std::vector<std::size_t> draw_at;  // output.size() when each was drawn
    std::vector<std::string> faults;   // program bytes written over a shown line
    bool shown_at_end = false;
};

inline Transcript parse_transcript(const std::string& raw)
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

// A drawing of the line whose file is `file` (as shown, escaped) or, with
// file empty, any file; nothing else appended.
inline bool is_progress_line(const std::string& text, const std::string& file)
{
    const std::string size = R"([0-9]+(\.[0-9])? (B|KiB|MiB|GiB|TiB))";
    std::string name = file.empty() ? std::string(".+")
                                    : std::regex_replace(file, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return std::regex_match(text, std::regex("  " + size + "( / " + size + R"( \([0-9]+%\))?  )" + size +
                                             "/s(  ETA [0-9]+:[0-9][0-9](:[0-9][0-9])?)?(  " + name + ")?"));
}

struct PtyChild {
    std::string raw;     // every byte the terminal received
    std::string piped;   // stdout, when it went to a pipe
    int status = -1;     // exit status, or 128 + signal
};

// Called with the child's pid, the terminal's master side and everything it
// gave so far, after each read and every 10 ms; may write to the terminal or
// signal the child.
using PtyStep = std::function<void(pid_t pid, int master, const std::string& raw)>;

// Answers a question the program asks on the terminal: once the terminal's
// bytes end with `question`, waits `wait` (many redraw intervals), checking
// that nothing more arrives meanwhile, then types `answer`.
struct QuestionAnswerer {
    std::string question;
    std::chrono::milliseconds wait;
    std::string answer;
    std::size_t bytes_at_question = 0;
    std::chrono::steady_clock::time_point asked{};
    bool answered = false;
    bool written_while_waiting = false;

    void step(int master, const std::string& raw)
    {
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
        written_while_waiting = written_while_waiting || raw.size() != bytes_at_question;
        if (std::chrono::steady_clock::now() - asked >= wait)
            answered = write(master, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    }
};

// Runs body in a child whose standard streams are a raw pseudo-terminal of
// the given width (stdout on a pipe instead when pipe_stdout); body's result
// is the exit status, through exit() so that exit handlers run.
inline PtyChild run_on_pty(const std::function<int()>& body, int columns = 200, const PtyStep& step = nullptr,
                           bool pipe_stdout = false)
{
    std::fflush(stdout);
    std::fflush(stderr);
    int out_pipe[2] = {-1, -1};
    if (pipe_stdout && pipe(out_pipe) != 0)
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
        if (pipe_stdout) {
            dup2(out_pipe[1], 1);
            close(out_pipe[0]);
            close(out_pipe[1]);
        }
        std::exit(body());
    }
    if (pipe_stdout)
        close(out_pipe[1]);
    PtyChild child;
    pollfd fds[2] = {{master, POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
    int open_count = pipe_stdout ? 2 : 1;
    char chunk[4096];
    while (open_count > 0) {
        int ready = poll(fds, pipe_stdout ? 2 : 1, 10);
        for (int i = 0; ready > 0 && i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                (i == 0 ? child.raw : child.piped).append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // The terminal reports EIO once the child has closed it.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
        if (step && fds[0].fd >= 0)
            step(pid, master, child.raw);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return child;
}

// run_on_pty for a program: argv[0] is its full path; cwd is entered first.
inline PtyChild run_program_on_pty(const std::vector<std::string>& argv, const std::string& cwd,
                                   const PtyStep& step = nullptr, bool pipe_stdout = false, int columns = 200)
{
    return run_on_pty(
        [&argv, &cwd]() -> int {
            std::vector<char*> args;
            for (const auto& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            execv(args[0], args.data());
            _exit(127);
        },
        columns, step, pipe_stdout);
}
