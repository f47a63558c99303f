// Shared helpers for the tests: a scratch directory, whole-file I/O, and a
// runner for the built binary that captures its output and exit status.
#pragma once

#include <cstdint>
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
// Deterministic pseudo-random bytes.
std::vector<uint8_t> random_bytes(std::size_t count, uint64_t seed);

struct RunResult {
    int status = -1;      // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs a program with arguments (argv[0] included), in cwd when it is not
// empty, with stdin_text as standard input (empty: an empty input).
RunResult run_program_capture(const std::vector<std::string>& argv, const std::string& cwd = "",
                              const std::string& stdin_text = "");

// Runs the built ulvar binary; argv[0] is the binary's full path.
RunResult run_ulvar(const std::vector<std::string>& args, const std::string& cwd = "",
                    const std::string& stdin_text = "");

// The built binary's path.
std::string ulvar_binary();

// Runs the built ulvar binary like run_ulvar (empty standard input), with the
// child's file-size limit (RLIMIT_FSIZE) set to max_file_bytes and SIGXFSZ
// ignored, so that a write that would take a file past the limit fails with
// EFBIG instead of killing the program. Pipes are not subject to the limit.
RunResult run_ulvar_with_file_limit(const std::vector<std::string>& args, uint64_t max_file_bytes,
                                    const std::string& cwd = "");

// The full path of a program found on $PATH, or "" when there is none.
std::string find_in_path(const std::string& name);
