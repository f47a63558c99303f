// What input collection, creation and extraction tell the command line as
// they go. They print nothing and choose no exit status: each line the run
// is to show is an event, told through the reporter the command line passed
// in, at the very point where the line belongs, so that the lines come in
// the order they always have, whatever the number of threads. Events are
// told from the thread that called into this library, never from a pool
// thread. The overwrite question is asked through the reporter too: a
// dialogue on the terminal is the command line's.
#pragma once

#include <cstdint>
#include <string_view>

#include "archive/entry_filter.h"
#include "archive/format.h"
#include "codec/entry_codec.h"
#include "fs/overwrite_policy.h"

// Each event names what its FsReport carries beside path (the file,
// directory or archive the line is about, as it is: the command line
// escapes what it prints).
enum class FsEvent : uint8_t {
    // Input collection (the path as the messages name inputs).
    cannot_stat,            // error
    cannot_resolve,         // error
    root_directory,         // a command-line input that is the root
    cannot_open_directory,  // error
    not_file_or_directory,  // a command-line input
    path_too_long,          // number: the longest stored path
    special_file,
    directory_loop,
    directory_walked,
    archive_itself,         // detail: what the archive is ("the output file")
    unreadable,             // error
    // Creation.
    stored_directory,       // path: the stored path (also an extracted directory's line)
    stored_file,            // path: the stored path; number: original size, stored: stored size
    changed_while_read,
    cannot_read,
    encode_failed,
    spool_failed,           // error: of the temporary file
    cannot_write,           // error (also a restored file that could not be written)
    publish_failed,         // error: a restored file of a batch that did not reach its name
    cannot_create,          // error: the archive, or its temporary file
    end_write_failed,       // error
    close_failed,           // error
    waiting_for_lock,       // the archive waited for
    no_archive_name,        // path: the input that gives the archive no name
    output_is_input,
    cannot_open,            // error: an output that is no regular file
    // Overwriting.
    exists_kept,            // --no-clobber met an existing file
    skipped,                // path: the stored path of an entry not extracted
    // Extraction and test.
    restored,               // path: the stored path of a file that checked out (extracted
                            // or tested); rs_corrected, bch_corrected
    attribute_not_set,      // detail: "mode" or "time"; error
    crc16_mismatch,         // crc16
    truncated_data,
    corrupt_data,
    size_mismatch,
    directory_not_created,  // error
    parent_not_created,     // error: the directory a file goes into
    bad_entry_header,
    claims_more,
    truncated_archive,
    archive_not_opened,     // opened, error: why the archive cannot be read
    trailing_bytes,         // path: the archive
    nothing_selected,       // filter: the filter that selected no entry
};

struct FsReport {
    FsEvent event;
    std::string_view path{};
    int error = 0;
    const char* detail = "";
    uint64_t number = 0;
    uint64_t stored = 0;
    int32_t rs_corrected = 0;
    int32_t bch_corrected = 0;
    Crc16Report crc16{};
    ArchiveOpen opened = ArchiveOpen::ok;
    const EntryFilter* filter = nullptr;
};

// The command line's side: tell receives every event; ask is the question
// whether the existing file at path is to be replaced (policy ask only).
struct FsReporter {
    void* context = nullptr;
    void (*tell)(void* context, const FsReport& report) = nullptr;
    Overwrite (*ask)(void* context, const char* path) = nullptr;
};

inline void fs_tell(const FsReporter& reporter, const FsReport& report)
{
    reporter.tell(reporter.context, report);
}

// An event with a path and, where it has one, an errno value.
inline void fs_tell(const FsReporter& reporter, FsEvent event, std::string_view path, int error = 0)
{
    FsReport report{event};
    report.path = path;
    report.error = error;
    reporter.tell(reporter.context, report);
}
