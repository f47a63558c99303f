#include "cli/program.h"

#include <csignal>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

#include "cli/append.h"
#include "cli/create_command.h"
#include "cli/fs_messages.h"
#include "cli/options.h"
#include "cli/run_lock.h"
#include "cli/views.h"
#include "util/publish.h"
#include "fs/extract.h"
#include "util/alloc.h"
#include "util/interrupt_cleanup.h"
#include "util/open_file.h"
#include "util/progress.h"

namespace {

// -d (extract set) and -t: the status the lines of the run call for.
int extract_command(const char* archive, const char* destination, const CommandLine& line, bool extract)
{
    RunStatus run;
    extract_archive(archive, destination, line.policy, extract, mode_filter(line), fs_reporter(&run));
    return run.status;
}

}  // namespace

int dispatch_mode(const CommandLine& line)
{
    const auto& positionals = line.positionals;
    const std::size_t count = positionals.size();
    // parse_command_line accepts no line without a mode and a positional.
    if (count == 0) {
        print_usage(stderr);
        return 1;
    }
    const char* archive = positionals[0];
    // Held to the end of the run: a command that changes the archive is
    // alone with it, one that reads it shares it only with other readers.
    // A lock that cannot be taken (no archive, no permission) leaves the
    // mode to report the archive as it always has.
    // Standard input ("-") is no file to lock.
    FileLock lock;
    if (line.mode != RunMode::compress && line.mode != RunMode::append &&
        std::strcmp(archive, "-") != 0)
        (void)lock_for_run(archive, LockKind::shared, true, &lock);
    switch (line.mode) {
    case RunMode::compress: {
        const char* output = count > 1 ? positionals[1] : nullptr;
        const std::string name = archive_name_for(positionals[0], output);
        // A replaced archive needs no undoing of an interrupted append: its
        // rollback record goes once the new archive is in place.
        if (name != "-")
            (void)lock_for_run(name.c_str(), LockKind::exclusive, false, &lock);
        return create_command(positionals.data(), 1, output, line.settings, line.policy, &lock);
    }
    case RunMode::append:
        // Takes its own lock: a missing archive is created, and one that
        // appears meanwhile is appended to.
        return append_to_archive(archive, positionals.data() + 1, count - 1, line.settings);
    case RunMode::decompress:
        return extract_command(archive, count > 1 ? positionals[1] : nullptr, line, true);
    case RunMode::test:
        return extract_command(archive, nullptr, line, false);
    case RunMode::list:
        return list_archive(archive, mode_filter(line));
    case RunMode::inspect:
        return inspect_archive(archive, mode_filter(line));
    case RunMode::tree:
        return print_archive_tree(archive, mode_filter(line));
    case RunMode::none:
        break;
    }
    print_usage(stderr);
    return 1;
}

namespace {

// The first error met writing standard output. The stream library keeps
// only a flag, and errno has long moved on by the time the run ends.
int stdout_write_error = 0;

ssize_t write_standard_output(void*, const char* data, size_t size)
{
    size_t done = 0;
    if (!write_all(STDOUT_FILENO, data, size, &done)) {
        if (stdout_write_error == 0)
            stdout_write_error = errno;
        return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    return static_cast<ssize_t>(done);
}

// Standard output through a stream that remembers why a write failed, with
// the buffering the standard stream would have had.
void watch_standard_output()
{
    cookie_io_functions_t calls{};
    calls.write = write_standard_output;
    std::FILE* watched = fopencookie(nullptr, "w", calls);
    if (watched == nullptr)
        return;
    setvbuf(watched, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = watched;
}

// Signals and limits that must not end the program before it has cleaned up.
void prepare_process()
{
    // Temporary files are removed, and an in-place append undone, when the
    // program is interrupted.
    install_interrupt_cleanup();
    // A file-size limit then surfaces as EFBIG at the write that crosses it,
    // which the write paths report and undo, instead of killing the process.
    signal(SIGXFSZ, SIG_IGN);
    // Read the umask now, while no other thread can create files.
    (void)new_file_mode();
    watch_standard_output();
    // Last, so that the progress line sees every byte either stream writes.
    progress_init();
}

// A report that did not reach standard output is a failed run.
int check_standard_output(int status)
{
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && stdout_write_error == 0)
        return status;
    int error = stdout_write_error != 0 ? stdout_write_error : errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program_name,
                 std::strerror(error));
    return status > 2 ? status : 2;
}

}  // namespace

int run_program(int argc, char** argv)
{
    set_program_name(argc > 0 ? argv[0] : nullptr);
    prepare_process();
    // The standard containers report exhaustion by throwing (a hostile
    // archive can make the tree view hold many nodes); the program has one
    // way to end on it, the same as for every other allocation.
    try {
        CommandLine line;
        int status = parse_command_line(argc, argv, &line, stdout, stderr);
        if (status != PARSE_RUN)
            return check_standard_output(status);
        return check_standard_output(dispatch_mode(line));
    } catch (const std::bad_alloc&) {
        die_out_of_memory();
    }
}
