// Shared helpers for the tests: a scratch directory, whole-file I/O, and a
// runner for the built binary that captures its output and exit status.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

// A fresh directory below $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& content);
void write_file(const std::string& path, const std::vector<uint8_t>& content);
std::string read_file(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);
bool path_exists(const std::string& path);
void make_dir(const std::string& path);
// Directories nested below base until their relative path (each level
// named component, '/' after each) is at least min_bytes long, built with
// mkdirat/openat since no single path that long can be handed to the
// system. Returns that relative path, ending in '/'.
std::string make_deep_dirs(const std::string& base, const std::string& component,
                           std::size_t min_bytes);
// Whole-file write and read at a relative path of any length below base.
void write_file_below(const std::string& base, const std::string& relative,
                      const std::string& content);
std::string read_file_below(const std::string& base, const std::string& relative);
// Removes path and everything below it, however deep (TempDir uses it).
void remove_tree(const std::string& path);

// Deterministic pseudo-random bytes.
std::vector<uint8_t> random_bytes(std::size_t count, uint64_t seed);

struct RunResult {
    int status = -1;      // exit status, or 128 + signal number
    std::string out;
    std::string err;

    // For EXPECT_EQ(result, (RunResult{status, out, err})): all three at once.
    bool operator==(const RunResult&) const = default;
};
// How GoogleTest shows a RunResult when a comparison fails.
void PrintTo(const RunResult& result, std::ostream* os);

// Reads both descriptors to their ends as output arrives on either (so that
// neither pipe fills while the other is read) into *out and *err, and closes
// them.
void drain_pipes(int out_fd, int err_fd, std::string* out, std::string* err);

// Runs a program with arguments (argv[0] included), in cwd when it is not
// empty, with stdin_text as standard input (empty: an empty input).
RunResult run_program_capture(const std::vector<std::string>& argv, const std::string& cwd = "",
                              const std::string& stdin_text = "");

// Runs the built ulvar binary; argv[0] is the binary's full path.
RunResult run_ulvar(const std::vector<std::string>& args, const std::string& cwd = "",
                    const std::string& stdin_text = "");

// The built binary's path.
std::string ulvar_binary();

// The built ulvar binary running in the background, for tests that must
// reach it while it works: its standard output is a pipe of one page that
// is not read until finish(), so the program blocks in a write once it has
// printed a few KiB of progress lines, at a point the test can rely on.
class BackgroundRun {
public:
    BackgroundRun(const std::vector<std::string>& args, const std::string& cwd);
    ~BackgroundRun();  // kills and reaps a program still running
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    int pid() const { return pid_; }
    // True once the output pipe is full (the program is, or is about to be,
    // blocked writing to it); false after timeout_ms.
    bool wait_until_blocked(int timeout_ms);
    // Waits up to timeout_ms, without reading the output, for the program to
    // end: true with *status (exit status, or 128 + signal number).
    bool wait_for_end(int timeout_ms, int* status);
    // Reads all output and waits for the end.
    RunResult finish();

private:
    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int status_ = -1;
};

// The file position of the descriptor through which process pid has path
// open (from /proc), or -1 while it has none. Of several descriptors of the
// path (the archive's lock is one, and stays at 0), the furthest.
long long open_file_position(int pid, const std::string& path);

// Runs the built ulvar binary like run_ulvar (empty standard input), with the
// child's file-size limit (RLIMIT_FSIZE) set to max_file_bytes and SIGXFSZ at
// its default action, which would kill a program that let the signal through
// at the write crossing the limit. Pipes are not subject to the limit.
RunResult run_ulvar_with_file_limit(const std::vector<std::string>& args, uint64_t max_file_bytes,
                                    const std::string& cwd = "");
// The same for any program (argv[0] included).
RunResult run_program_with_file_limit(const std::vector<std::string>& argv, uint64_t max_file_bytes,
                                      const std::string& cwd = "");

// Runs the built ulvar binary like run_ulvar, with the child's limit of
// open files (RLIMIT_NOFILE) at max_open.
RunResult run_ulvar_with_open_file_limit(const std::vector<std::string>& args, uint64_t max_open,
                                         const std::string& cwd = "");

// What runs a program as an unprivileged user (nobody), for tests of
// permission bits, which root reads through: when the tests run as root,
// setpriv and its arguments; otherwise nothing. False when root has no
// setpriv (the test cannot run).
bool unprivileged_prefix(std::vector<std::string>* prefix);

// Runs the built ulvar binary after the prefix, in cwd, with empty input.
RunResult run_ulvar_after(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
                          const std::string& cwd);

// The full path of a program found on $PATH, or "" when there is none.
std::string find_in_path(const std::string& name);

// The options a usage text names: the words that begin with one or two dashes
// and a letter or digit, at the start of a line or after a space, a bracket,
// a bar, a comma, a slash or a parenthesis.
std::set<std::string> usage_options(const std::string& usage);

// The first "ulvar-rescue VERB" in text at or after from, VERB being one or
// more lowercase letters: where it starts, with the verb in *verb, or npos.
// (A small matcher rather than std::regex, whose libstdc++ code GCC 12 warns
// about in the sanitizer build.)
std::size_t find_rescue_verb(const std::string& text, std::size_t from, std::string* verb);
