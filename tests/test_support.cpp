/*
 * Backs the tests with scratch files, child processes and small text searches. The helpers for
 * deep trees hold a directory descriptor and step down one component at a time, so no system call
 * sees the whole path. Foreground runs go through spawn_capture, which forks, applies limits in
 * the child, execs, drains both output pipes and only then reaps. BackgroundRun splits that
 * sequence so a test can act in between; its status_ stays negative until the child is reaped, and
 * the destructor and finish() rely on that.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TempDir::TempDir()
{
    // An empty TMPDIR counts as unset; otherwise the pattern would land directly under the root
    // directory.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ulvar-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated copy,
    // which afterwards holds the real name.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir()
{
    // Errors land here instead of being thrown, since an exception leaving a destructor would end
    // the test program.
    std::error_code ignored;
    // Make everything writable again so that removal cannot fail on a test
    // that took permissions away.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows symbolic links, so the second test keeps the permission change from
        // reaching a directory outside the tree. The bits are added before the iterator advances
        // into the directory, which lets it list one that had lost its read permission.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    remove_tree(path_);
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void write_file(const std::string& path, const std::vector<uint8_t>& content)
{
    write_file(path, std::string(content.begin(), content.end()));
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    // For an empty file this inserts nothing and sets failbit on content, which is harmless: str()
    // still returns "".
    content << in.rdbuf();
    return content.str();
}

std::vector<uint8_t> read_bytes(const std::string& path)
{
    std::string content = read_file(path);
    return std::vector<uint8_t>(content.begin(), content.end());
}

bool path_exists(const std::string& path)
{
    struct stat status;
    // lstat does not follow a final symbolic link, so a dangling link counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

void make_dir(const std::string& path)
{
    // Creates missing parents too, and a directory that already exists is no error.
    fs::create_directories(path);
}

namespace {

// The directory holding the last component of relative below base, opened;
// *name is that component. -1 when a level cannot be opened.
int open_parent_below(const std::string& base, const std::string& relative, std::string* name)
{
    // With relative "x/y/f" this opens base, then x, then y, and leaves "f" as the name. The
    // caller owns the returned descriptor.
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = relative.find('/', start);
        if (slash == std::string::npos)
            break;
        // Catches a failed open of base or of the previous level. A failure at the last level has
        // no further slash to bring it here, so it leaves the loop and is returned as the negative
        // fd.
        if (fd < 0)
            return -1;
        std::string component = relative.substr(start, slash - start);
        start = slash + 1;
        // A doubled slash gives an empty component; the current directory is kept, so "x//f"
        // resolves like "x/f".
        if (component.empty())
            continue;
        // The child must be opened before its parent is closed, because openat resolves the name
        // against the parent. Only one level stays open, so depth does not use up descriptors.
        int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    *name = relative.substr(start);
    return fd;
}

// Removes the entry name below the directory open as dir_fd, recursing
// through directories by descriptor.
void remove_at(int dir_fd, const char* name)
{
    // Plain files and links end here. On a directory unlinkat fails with EISDIR on Linux, or EPERM
    // as POSIX has it; any other error, such as a missing entry, gives up quietly.
    if (unlinkat(dir_fd, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    // O_NOFOLLOW keeps the recursion from walking through a symbolic link into a directory
    // elsewhere.
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // Removing entries needs write and search permission on the directory that holds them.
        fchmod(fd, 0700);
        // closedir closes the descriptor its stream was made from, so the stream gets a duplicate
        // and fd stays usable for the children.
        if (DIR* listing = fdopendir(dup(fd))) {
            // The names are collected first, so entries are not removed while the directory is
            // being read and no stream stays open during the recursion. One descriptor per level
            // does.
            std::vector<std::string> names;
            while (dirent* entry = readdir(listing))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, ".."))
                    names.push_back(entry->d_name);
            closedir(listing);
            for (const auto& child : names)
                remove_at(fd, child.c_str());
        }
        close(fd);
    }
    // By now the directory should be empty, as AT_REMOVEDIR requires. The result is not checked,
    // so what cannot be removed stays behind.
    unlinkat(dir_fd, name, AT_REMOVEDIR);
}

}  // namespace

std::string make_deep_dirs(const std::string& base, const std::string& component,
                           std::size_t min_bytes)
{
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + base);
    std::string relative;
    // Each level adds the component and a slash: with a 100-byte component and min_bytes 250,
    // three levels give 303 bytes. A min_bytes of 0 creates nothing and returns "".
    while (relative.size() < min_bytes) {
        // EEXIST is accepted, so a second call with the same component goes down the existing
        // chain and can extend it.
        if (mkdirat(fd, component.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("mkdirat failed below " + base);
        int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        if (next < 0)
            throw std::runtime_error("openat failed below " + base);
        fd = next;
        relative += component + "/";
    }
    close(fd);
    return relative;
}

void write_file_below(const std::string& base, const std::string& relative,
                      const std::string& content)
{
    std::string name;
    int dir = open_parent_below(base, relative, &name);
    int fd = dir < 0 ? -1 : openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (dir >= 0)
        close(dir);
    if (fd < 0)
        throw std::runtime_error("cannot write below " + base);
    // One write call has to take the whole content; a partial count is reported as an error rather
    // than continued.
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    if (!ok)
        throw std::runtime_error("short write below " + base);
}

std::string read_file_below(const std::string& base, const std::string& relative)
{
    std::string name;
    int dir = open_parent_below(base, relative, &name);
    int fd = dir < 0 ? -1 : openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (dir >= 0)
        close(dir);
    if (fd < 0)
        throw std::runtime_error("cannot read below " + base);
    std::string content;
    char chunk[65536];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        content.append(chunk, static_cast<std::size_t>(got));
    close(fd);
    return content;
}

void remove_tree(const std::string& path)
{
    // AT_FDCWD makes the first name an ordinary path, absolute or relative to the working
    // directory. Below it, remove_at passes single names only.
    remove_at(AT_FDCWD, path.c_str());
}

std::vector<uint8_t> random_bytes(std::size_t count, uint64_t seed)
{
    // The standard fixes this generator's output, so a seed gives the same bytes on every
    // platform. Each byte is the low eight bits of one draw.
    std::mt19937_64 generator(seed);
    std::vector<uint8_t> bytes(count);
    for (auto& byte : bytes)
        byte = static_cast<uint8_t>(generator());
    return bytes;
}

void drain_pipes(int out_fd, int err_fd, std::string* out, std::string* err)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char chunk[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup can arrive while data is still queued, so POLLHUP leads to a read as well;
            // the stream is finished only when read returns 0 or a real error.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                (i == 0 ? out : err)->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips entries with a negative descriptor, so the other pipe can go on alone
                // without a busy loop on the finished one.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

namespace {

// Runs argv[0] with its standard streams on pipes; child_setup runs in the
// child just before exec (false: exit 125 without running the program).
RunResult spawn_capture(const std::vector<std::string>& argv, const std::string& cwd,
                        const std::string& stdin_text, const std::function<bool()>& child_setup)
{
    // A child that exits without reading its input must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // execv finds the end of the arguments by this null pointer. The others point into argv's
    // strings, which must stay unchanged until the exec.
    args.push_back(nullptr);
    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must drop its copy of the input pipe's write end, or it would never see end of
        // input on its own standard input.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        // Setup runs after the streams are in place and before the directory change. The exit
        // codes tell the stages apart: 125 setup, 126 chdir, 127 exec.
        if (child_setup && !child_setup())
            _exit(125);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        // execv does no PATH search, so argv[0] has to be a usable path; a relative one is
        // resolved after the chdir to cwd.
        execv(args[0], args.data());
        _exit(127);
    }
    // If the parent kept the write ends of the output pipes, drain_pipes would wait forever for an
    // end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // The input is small (an answer line); write it whole, then end the input.
    if (!stdin_text.empty()) {
        ssize_t ignored = write(in_pipe[1], stdin_text.data(), stdin_text.size());
        (void)ignored;
    }
    close(in_pipe[1]);
    RunResult result;
    // Draining comes before waitpid because a child with much output blocks on a full pipe and
    // would never exit.
    drain_pipes(out_pipe[0], err_pipe[0], &result.out, &result.err);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

}  // namespace

RunResult run_program_capture(const std::vector<std::string>& argv, const std::string& cwd,
                              const std::string& stdin_text)
{
    // A null child_setup becomes an empty std::function, which the child tests before calling.
    return spawn_capture(argv, cwd, stdin_text, nullptr);
}

std::string ulvar_binary()
{
    return ULVAR_BINARY;
}

RunResult run_ulvar(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& stdin_text)
{
    std::vector<std::string> argv{ulvar_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program_capture(argv, cwd, stdin_text);
}

namespace {

// Exit code 3 gives 3, and death by SIGKILL (9) gives 137. The -1 for anything else equals the
// initial status_, which means not yet reaped.
int decoded_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

BackgroundRun::BackgroundRun(const std::vector<std::string>& args, const std::string& cwd)
{
    std::signal(SIGPIPE, SIG_IGN);
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    // One page: the program blocks after a few KiB of output.
    fcntl(out_pipe[1], F_SETPIPE_SZ, 4096);
    std::vector<std::string> argv{ulvar_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {null_in, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        // An ignored signal stays ignored across exec, so the setting made above for the test
        // process would otherwise carry over into the program.
        std::signal(SIGPIPE, SIG_DFL);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    // These copies must go, or finish() would never reach the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

BackgroundRun::~BackgroundRun()
{
    // Once the child has been reaped its pid may belong to another process, so the kill is made
    // only while status_ is still negative.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    for (int fd : {out_fd_, err_fd_})
        if (fd >= 0)
            close(fd);
}

bool BackgroundRun::wait_until_blocked(int timeout_ms)
{
    // The kernel may round the requested pipe size, so the real capacity is asked for. If that
    // fails the value is negative and the wait simply times out.
    int capacity = fcntl(out_fd_, F_GETPIPE_SZ);
    // Checks every 5 ms, starting at once: a timeout of 10 gives checks at 0, 5 and 10, and a
    // timeout of 0 still gives one.
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
        int queued = 0;
        // FIONREAD reports the queued bytes without consuming them, so looking does not unblock
        // the program.
        if (ioctl(out_fd_, FIONREAD, &queued) == 0 && capacity > 0 && queued >= capacity)
            return true;
        usleep(5000);
    }
    return false;
}

bool BackgroundRun::wait_for_end(int timeout_ms, int* status)
{
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
        int raw = 0;
        // WNOHANG returns 0 while the program still runs, which keeps the loop to its timeout.
        pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            // Remembering the status tells finish() and the destructor that the child is already
            // reaped and must not be waited for again.
            status_ = decoded_status(raw);
            *status = status_;
            return true;
        }
        usleep(5000);
    }
    return false;
}

RunResult BackgroundRun::finish()
{
    RunResult result;
    // Reading is what releases a program blocked on the full pipe, so it has to come before the
    // wait.
    drain_pipes(out_fd_, err_fd_, &result.out, &result.err);
    // drain_pipes has closed both descriptors; clearing them stops the destructor from closing
    // numbers that may have been reused.
    out_fd_ = err_fd_ = -1;
    if (status_ < 0) {
        int raw = 0;
        while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        status_ = decoded_status(raw);
    }
    result.status = status_;
    return result;
}

long long open_file_position(int pid, const std::string& path)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ignored;
    long long furthest = -1;
    // If the process is gone, the error code makes this an empty range and the result stays -1.
    for (const auto& entry : fs::directory_iterator(proc + "/fd", ignored)) {
        std::error_code error;
        // The link text is compared literally, so path must be absolute and free of symbolic
        // links. A descriptor closed since the listing gives an error and is skipped.
        if (fs::read_symlink(entry.path(), error).string() != path || error)
            continue;
        std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
        std::string key;
        long long position = -1;
        // The first two words of an fdinfo file are "pos:" and the decimal offset, so nothing
        // beyond them needs parsing.
        if (info >> key >> position && key == "pos:" && position > furthest)
            furthest = position;
    }
    return furthest;
}

RunResult run_ulvar_with_file_limit(const std::vector<std::string>& args, uint64_t max_file_bytes,
                                    const std::string& cwd)
{
    std::vector<std::string> argv{ulvar_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program_with_file_limit(argv, max_file_bytes, cwd);
}

RunResult run_program_with_file_limit(const std::vector<std::string>& argv, uint64_t max_file_bytes,
                                      const std::string& cwd)
{
    // The lambda runs in the child between fork and exec: the limit survives the exec, while the
    // test process keeps its own. Soft and hard limits are equal, so an unprivileged program
    // cannot raise it again.
    return spawn_capture(argv, cwd, "", [max_file_bytes] {
        rlimit limit{static_cast<rlim_t>(max_file_bytes), static_cast<rlim_t>(max_file_bytes)};
        return setrlimit(RLIMIT_FSIZE, &limit) == 0 && std::signal(SIGXFSZ, SIG_DFL) != SIG_ERR;
    });
}

RunResult run_ulvar_with_open_file_limit(const std::vector<std::string>& args, uint64_t max_open,
                                         const std::string& cwd)
{
    std::vector<std::string> argv{ulvar_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_capture(argv, cwd, "", [max_open] {
        // The limit bounds descriptor numbers, standard streams included: with max_open 10 and
        // nothing else inherited, the program can open seven more. It is set once the pipes are in
        // place, so it cannot disturb them.
        rlimit limit{static_cast<rlim_t>(max_open), static_cast<rlim_t>(max_open)};
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    });
}

void PrintTo(const RunResult& result, std::ostream* os)
{
    *os << "status " << result.status << ", out " << testing::PrintToString(result.out) << ", err "
        << testing::PrintToString(result.err);
}

std::string find_in_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The bound includes size() so that an empty last entry is still tried: in "/bin:" the second
    // round starts at 5, equal to the length, and looks in the current directory.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // An empty PATH entry means the current directory by convention.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

std::set<std::string> usage_options(const std::string& usage)
{
    std::set<std::string> options;
    // isalnum is undefined for negative values, which a plain char can hold for non-ASCII text,
    // hence the cast.
    auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    for (std::size_t i = 0; i < usage.size(); ++i) {
        // A dash counts only at the start of the text or after a separator, so the inner dash of
        // "dry-run" begins no option.
        if (usage[i] != '-' || (i > 0 && std::string_view(" \t\n[(|,/").find(usage[i - 1]) == std::string_view::npos))
            continue;
        std::size_t start = i, at = i + 1;
        if (at < usage.size() && usage[at] == '-')
            ++at;
        // Drops a lone "-" or "--" and longer runs of dashes, which name no option.
        if (at >= usage.size() || !std::isalnum(static_cast<unsigned char>(usage[at])))
            continue;
        while (at < usage.size() && word_char(usage[at]))
            ++at;
        options.insert(usage.substr(start, at - start));
        // The loop's own increment then lands on the first character after the word. In
        // "[--dry-run|-n]" the scan resumes at the bar and goes on to find "-n".
        i = at - 1;
    }
    return options;
}

std::size_t find_rescue_verb(const std::string& text, std::size_t from, std::string* verb)
{
    const std::string program = "ulvar-rescue ";
    // A match with no verb, as in "ulvar-rescue --help", is passed over and the search resumes one
    // character later.
    for (std::size_t at = text.find(program, from); at != std::string::npos; at = text.find(program, at + 1)) {
        const std::size_t start = at + program.size();
        std::size_t end = start;
        while (end < text.size() && text[end] >= 'a' && text[end] <= 'z')
            ++end;
        if (end > start) {
            *verb = text.substr(start, end - start);
            // This is where the program name starts, not the verb, so a caller looking for the
            // next match must pass a larger from. *verb is written only on this path.
            return at;
        }
    }
    return std::string::npos;
}

bool unprivileged_prefix(std::vector<std::string>* prefix)
{
    // Whatever the caller had is dropped, so a non-root run gets an empty prefix and the program
    // starts directly.
    prefix->clear();
    if (geteuid() != 0)
        return true;
    if (access("/usr/bin/setpriv", X_OK) != 0)
        return false;
    *prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    return true;
}

RunResult run_ulvar_after(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
                          const std::string& cwd)
{
    // With an empty prefix the binary itself becomes argv[0]; otherwise it follows the prefix as
    // the command to run.
    std::vector<std::string> argv = prefix;
    argv.push_back(ulvar_binary());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program_capture(argv, cwd);
}
