/*
 * Turns the reports and questions of a run into terminal lines and one exit status. fs_reporter
 * bundles the caller's RunStatus with tell and ask, which get it back as their context, so the
 * RunStatus must outlive the reporter's use. tell makes the path printable, tries the creation
 * lines and then the extraction lines, and passes the status they return to raise_status. ask
 * raises the status itself, when nobody answers.
 */
#include "cli/fs_messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/archive_lock.h"
#include "cli/no_match.h"
#include "util/alloc.h"
#include "util/format_size.h"
#include "util/printable.h"

namespace {

// "<program>: " and the text, on standard error in one write.
__attribute__((format(printf, 1, 2))) void warn(const char* format, ...)
{
    // The text is formatted twice, first to measure it and then to fill a string of that length.
    // The first pass uses up args, so the second needs the copy taken before it.
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative length means that formatting failed; the text then stays empty and the program's
    // name is still printed. The terminator of the second pass falls on the string's own, hence
    // size() + 1.
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    std::fprintf(stderr, "%s: %s", program_name, text.c_str());
}

// The corrections a restored file needed, as its line shows them.
std::string correction_note(int32_t rs_corrected, int32_t bch_corrected)
{
    // The longest note, with two ten-digit counts, takes 65 characters and a terminator. A count
    // of zero or less is left out, and with neither the note is empty.
    char note[96];
    note[0] = '\0';
    if (rs_corrected > 0 && bch_corrected > 0)
        std::snprintf(note, sizeof note, " (RS corrected %d symbols, BCH corrected %d bits)",
                      static_cast<int>(rs_corrected), static_cast<int>(bch_corrected));
    else if (rs_corrected > 0)
        std::snprintf(note, sizeof note, " (RS corrected %d symbols)", static_cast<int>(rs_corrected));
    else if (bch_corrected > 0)
        std::snprintf(note, sizeof note, " (BCH corrected %d bits)", static_cast<int>(bch_corrected));
    return note;
}

// report.number holds the original size here, so 1000 bytes stored as 250 show 25.0%. An empty
// file shows 0.0% instead of dividing by zero.
void print_stored_file(const FsReport& report, const char* path)
{
    const double percent = report.number == 0 ? 0.0
                                              : static_cast<double>(report.stored) * 100.0 /
                                                    static_cast<double>(report.number);
    std::printf("  %s  %s -> %s (%.1f%%)\n", path, format_size(report.number).c_str(),
                format_size(report.stored).c_str(), percent);
}

// The line of an event of collection or creation; the status it calls for.
int print_create_line(const FsReport& report, const char* path, const char* error)
{
    // An input that is left out returns 0 and lets the run's status stand, a usage problem returns
    // 1 and a failed read or write 2. The default of -1 tells the caller that the event belongs to
    // the other switch, so a new event needs a case in one of the two.
    switch (report.event) {
    case FsEvent::cannot_stat: warn("cannot stat %s: %s\n", path, error); return 0;
    case FsEvent::cannot_resolve: warn("cannot resolve %s: %s\n", path, error); return 0;
    case FsEvent::root_directory: warn("cannot archive the root directory %s\n", path); return 0;
    case FsEvent::cannot_open_directory: warn("cannot open directory %s: %s\n", path, error); return 0;
    case FsEvent::not_file_or_directory: warn("%s is not a regular file or directory\n", path); return 0;
    case FsEvent::path_too_long:
        // For this event report.number carries the length limit, not a file size.
        warn("skipping %s (stored path longer than %u bytes)\n", path, static_cast<unsigned>(report.number));
        return 0;
    case FsEvent::special_file: warn("skipping special file %s\n", path); return 0;
    case FsEvent::directory_loop: warn("skipping %s (directory loop)\n", path); return 0;
    case FsEvent::directory_walked: warn("skipping %s (directory already walked)\n", path); return 0;
    case FsEvent::archive_itself: warn("skipping %s (it is %s)\n", path, report.detail); return 0;
    case FsEvent::unreadable: warn("skipping unreadable %s: %s\n", path, error); return 0;
    case FsEvent::stored_directory: std::printf("  %s/ (dir)\n", path); return 0;
    case FsEvent::stored_file: print_stored_file(report, path); return 0;
    case FsEvent::changed_while_read: warn("%s changed as we read it\n", path); return 0;
    case FsEvent::cannot_read: warn("cannot read %s, aborting\n", path); return 2;
    case FsEvent::encode_failed: warn("failed to encode %s\n", path); return 2;
    case FsEvent::spool_failed: warn("failed to encode %s (temporary file: %s)\n", path, error); return 2;
    case FsEvent::cannot_write: warn("cannot write %s: %s\n", path, error); return 2;
    case FsEvent::publish_failed:
        std::fflush(stdout);  // the file's place among the lines before it
        warn("cannot write %s: %s\n", path, error);
        return 2;
    case FsEvent::cannot_create: warn("cannot create %s: %s\n", path, error); return 2;
    case FsEvent::end_write_failed: warn("write failed on %s: %s\n", path, error); return 2;
    case FsEvent::close_failed: warn("error closing %s: %s\n", path, error); return 2;
    // LOCK_WAIT_MESSAGE takes the program's name as its own argument, so it bypasses warn, which
    // would put the name there twice.
    case FsEvent::waiting_for_lock: std::fprintf(stderr, LOCK_WAIT_MESSAGE, program_name, path); return 0;
    case FsEvent::no_archive_name:
        warn("%s has no name to give its archive; name one: -c %s ARCHIVE\n", path, path);
        return 1;
    case FsEvent::output_is_input: warn("output would overwrite the input\n"); return 1;
    case FsEvent::cannot_open: warn("cannot open %s: %s\n", path, error); return 2;
    case FsEvent::exists_kept: warn("%s exists, skipping (--no-clobber)\n", path); return 0;
    default: return -1;
    }
}

// The line of an event of extraction or test; the status it calls for.
int print_extract_line(const FsReport& report, const char* path, const char* error)
{
    // Damaged data returns 3, which outranks the 2 of an attribute that could not be set.
    switch (report.event) {
    case FsEvent::skipped: std::printf("  %s skipped\n", path); return 0;
    case FsEvent::restored:
        std::printf("  %s OK%s\n", path, correction_note(report.rs_corrected, report.bch_corrected).c_str());
        return 0;
    case FsEvent::attribute_not_set: warn("cannot set %s of %s: %s\n", report.detail, path, error); return 2;
    case FsEvent::crc16_mismatch: warn("%s\n", crc16_report_line(report.crc16).c_str()); return 0;
    case FsEvent::truncated_data: warn("truncated data for %s\n", path); return 3;
    case FsEvent::corrupt_data: warn("%s: corrupt or unrecoverable data\n", path); return 3;
    case FsEvent::size_mismatch: warn("%s: size mismatch after decode\n", path); return 3;
    case FsEvent::directory_not_created: warn("cannot create directory %s: %s\n", path, error); return 0;
    case FsEvent::parent_not_created: warn("cannot create %s: %s\n", path, error); return 0;
    case FsEvent::bad_entry_header: warn("truncated or corrupt entry header\n"); return 3;
    case FsEvent::claims_more: warn("entry %s claims more data than the file holds\n", path); return 3;
    case FsEvent::truncated_archive: warn("truncated archive\n"); return 3;
    case FsEvent::trailing_bytes: warn("%s has trailing bytes after the end marker\n", path); return 3;
    // The filter is dereferenced unchecked, so whoever reports this event must set it.
    case FsEvent::nothing_selected: report_no_match(*report.filter); return 0;
    case FsEvent::archive_not_opened:
        return report_not_opened(report.opened, std::string(report.path).c_str(), report.error);
    default: return -1;
    }
}

// An event that neither switch knows prints nothing, and its -1 changes nothing in raise_status,
// since the run's status starts at 0 and can't fall.
void tell(void* context, const FsReport& report)
{
    const std::string path = printable(report.path);
    // With no errno value the text is empty, as strerror(0) would give a message of success.
    const char* error = report.error != 0 ? std::strerror(report.error) : "";
    int status = print_create_line(report, path.c_str(), error);
    if (status < 0)
        status = print_extract_line(report, path.c_str(), error);
    raise_status(static_cast<RunStatus*>(context), status);
}

// The question on standard error, answered by the first byte of a line of
// standard input. The whole line is read, however long, so that the rest
// of a long answer is never taken as the answer to the next question.
Overwrite ask(void* context, const char* path)
{
    const std::string shown = printable(path);
    std::fprintf(stderr, "%s: %s exists. Overwrite? [y/N] ", program_name, shown.c_str());
    std::fflush(stderr);
    int first = std::getc(stdin);
    // Clearing the end-of-file mark below lets a later question try standard input again.
    // no_answer is kept apart from skip because finish_create turns it into status 2, while a
    // plain refusal gives 0.
    if (first == EOF) {
        // Nobody answered (no input, or it ended): no line feed was typed
        // to end the prompt, so end it here. Nothing was decided: status 2.
        std::clearerr(stdin);
        std::fprintf(stderr, "\n%s: no answer, %s kept (use -y to overwrite)\n", program_name, shown.c_str());
        raise_status(static_cast<RunStatus*>(context), 2);
        return Overwrite::no_answer;
    }
    // Starting from first matters for a bare Enter: the line is already over, and another read
    // would eat the next answer.
    for (int c = first; c != '\n' && c != EOF;)
        c = std::getc(stdin);
    // "yes" and "Y" proceed; "no", a bare Enter or a leading space keep the file.
    return first == 'y' || first == 'Y' ? Overwrite::proceed : Overwrite::skip;
}

}  // namespace

int report_not_opened(ArchiveOpen opened, const char* path, int error)
{
    // The problem text goes through "%s" so that a percent sign in the path is not read as a
    // format. An empty text prints nothing, but the status is returned all the same.
    if (const std::string problem = archive_open_problem(opened, path, error); !problem.empty())
        warn("%s\n", problem.c_str());
    return opened == ArchiveOpen::not_archive ? 3 : 2;
}

// Keeps the highest status seen: 2 followed by 0 stays 2, and a later 3 makes it 3.
void raise_status(RunStatus* run, int status)
{
    if (run->status < status)
        run->status = status;
}

// The order of the initializers must match the members of FsReporter.
FsReporter fs_reporter(RunStatus* run)
{
    return FsReporter{run, tell, ask};
}
