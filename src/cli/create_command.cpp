#include "cli/create_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/alloc.h"
#include "util/format_size.h"
#include "util/printable.h"

namespace {

// -c to standard output: the archive goes to the pipe (or file) standard
// output leads to, byte for byte the archive a file would get, and every
// report line goes to standard error instead. A terminal is refused.
int create_to_standard_output(const char* const* inputs, std::size_t input_count,
                              const EncodeSettings& settings)
{
    if (isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "%s: refusing to write an archive to a terminal (redirect standard output, "
                             "or name an archive file)\n", program_name);
        return 1;
    }
    std::fflush(stdout);
    const int archive_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    std::FILE* stream = archive_fd >= 0 ? fdopen(archive_fd, "wb") : nullptr;
    if (stream == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "%s: cannot write -: %s\n", program_name, std::strerror(errno));
        if (stream != nullptr)
            std::fclose(stream);
        else if (archive_fd >= 0)
            close(archive_fd);
        return 2;
    }
    // The report now shares standard error: each line as it is made, in
    // order with the messages.
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    // A regular file that standard output leads to is never stored in itself.
    const std::string own_output = "/proc/self/fd/" + std::to_string(archive_fd);
    RunStatus run;
    CreateSummary summary;
    const Created created = write_archive_stream(stream, own_output.c_str(), inputs, input_count, settings,
                                                 fs_reporter(&run), &summary);
    return finish_create(created, summary, run);
}

}  // namespace

int create_command(const char* const* inputs, std::size_t input_count, const char* output_name,
                   const EncodeSettings& settings, OverwritePolicy policy, FileLock* archive_lock)
{
    if (output_name != nullptr && std::strcmp(output_name, "-") == 0)
        return create_to_standard_output(inputs, input_count, settings);
    RunStatus run;
    CreateSummary summary;
    const Created created = create_archive(inputs, input_count, output_name, settings, policy,
                                           fs_reporter(&run), &summary, nullptr, archive_lock);
    return finish_create(created, summary, run);
}

int finish_create(Created created, const CreateSummary& summary, const RunStatus& run)
{
    int status = 2;
    switch (created) {
    case Created::written: {
        const EntryTotals& totals = summary.totals;
        std::printf("%s: wrote %s (%zu entries, %s -> %s)%s\n", program_name,
                    printable(summary.archive_name).c_str(), summary.entries, format_size(totals.orig).c_str(),
                    format_size(totals.stored).c_str(), summary.dropped > 0 ? " [some files skipped]" : "");
        status = summary.dropped > 0 || totals.changed > 0 ? 2 : 0;
        break;
    }
    case Created::kept:
        status = summary.decision == Overwrite::no_answer ? 2 : 0;
        break;
    case Created::refused:
        status = 1;
        break;
    case Created::failed:
    case Created::appeared:
        status = 2;
        break;
    }
    return std::max(status, run.status);
}
