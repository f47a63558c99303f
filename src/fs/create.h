// Archive creation (-c) and the entry writer shared with append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <sys/stat.h>

#include "codec/encode_settings.h"
#include "util/publish.h"
#include "fs/fs_report.h"
#include "fs/overwrite_policy.h"
#include "fs/input_list.h"
#include "util/file_lock.h"

struct EntryTotals {
    uint64_t orig = 0;      // orig_size over the file entries written
    uint64_t stored = 0;    // stored_size over the file entries written
    std::size_t changed = 0;  // files whose size or mtime moved while they were read
};

// A finished new archive that create_archive did not publish because an
// archive appeared under its name while it was being written (see below).
struct UnpublishedArchive {
    PublishFile file;        // complete and synced, under its temporary name
    std::size_t dropped = 0;  // items input collection left out
    EntryTotals totals;
};

// What a creation run came to; every line of it has been told to the
// reporter (fs/fs_report.h), and the command line judges the run from this.
enum class Created {
    written,   // the archive is in place (or, to a stream, whole): see CreateSummary
    kept,      // the overwrite decision (CreateSummary::decision) kept the file there
    refused,   // the archive has no name, or would overwrite the input
    failed,    // an input, a write or the publication failed
    appeared,  // handed over in *appeared (see create_archive)
};

struct CreateSummary {
    std::string archive_name;  // as the messages name it ("-" for a stream)
    std::size_t entries = 0;   // entries in the archive written
    std::size_t dropped = 0;  // items input collection left out
    EntryTotals totals;
    Overwrite decision = Overwrite::proceed;
};

// The archive name create_archive writes: output_name, or the one derived
// from the first input ("" when it has none).
std::string archive_name_for(const char* first_input, const char* output_name);

// output_name may be null (derived from the input), never "-" (see
// write_archive_stream). Refuses an output that is the single input, by
// absolute path or by device and inode, and fails on an output that is a
// FIFO, socket or device; asks before replacing an existing archive. The archive is written
// to a temporary file beside the file the output name leads to (symbolic
// links followed), locked exclusively there, and renamed over it only when
// complete: any failure or interruption leaves a previous archive exactly
// as it was, and no other process sees the new one unlocked.
//
// An archive that existed when the run began is replaced (the caller holds
// its exclusive lock, or it is taken here). Where there was none, the new
// one is published only as a new file: when another process published one
// meanwhile, it is not silently replaced. With appeared given, the finished
// archive is handed over in *appeared (Created::appeared, nothing told
// after the entry lines); without, the overwrite policy
// decides as for an archive that was there from the start (asked, skipped,
// or replaced under its exclusive lock). A rollback record left by an
// interrupted append to the replaced archive is removed with it.
//
// archive_lock, when given, is the caller's lock on the archive: an
// exclusive lock it took at the start of the run (the lock of this process
// would otherwise be waited for), or an empty one that is taken here when
// the archive exists.
Created create_archive(const char* const* inputs, std::size_t input_count, const char* output_name,
                       const EncodeSettings& settings, OverwritePolicy policy, const FsReporter& reporter,
                       CreateSummary* summary, UnpublishedArchive* appeared = nullptr,
                       FileLock* archive_lock = nullptr);

// The archive of the inputs written into stream (standard output, "-" in
// the events), which is closed in every case: nothing is asked and nothing
// can be removed on failure. own_output names the file the stream leads to
// (a /proc/self/fd path), never stored in itself. written or failed.
Created write_archive_stream(std::FILE* stream, const char* own_output, const char* const* inputs,
                             std::size_t input_count, const EncodeSettings& settings,
                             const FsReporter& reporter, CreateSummary* summary);

// Writes one entry per item, telling a line for each, and changed_while_read
// for a file that changed while it was read (it is stored as read). 0 with
// the totals, or -1 after its event; a failed write names archive_name.
//
// direct, when given, is the file out writes through: past the first few
// MiB, the entries go to its descriptor at the stream's position, runs of
// consecutive entries in one write each, made by the threads while the
// next are encoded. The bytes are the same; a failed write there is
// reported when it is found, a few runs of entry lines later at most. The
// stream is left at the end of the entries.
int write_entries(std::FILE* out, const char* archive_name, const InputList& list,
                  const EncodeSettings& settings, EntryTotals* totals, const FsReporter& reporter,
                  PublishFile* direct = nullptr);

// What read_whole_file saw of the file it read: the status of the open file
// before reading (so that the status and the content are one file's), and
// whether the size or the modification time differed after reading.
struct ReadStatus {
    uint32_t mode = 0;   // low 12 bits
    int64_t mtime = 0;
    bool changed = false;
};

// Whole regular file into a malloc block (free with std::free; never null
// on success, even for an empty file); paths of any length. A FIFO, device
// or directory is refused without blocking, and a file longer than limit
// when it is opened with EFBIG, before anything is read. 0, or -1 with errno.
int read_whole_file(const char* path, uint8_t** data, uint64_t* length,
                    ReadStatus* seen = nullptr, uint64_t limit = UINT64_MAX);

// Whether the open file's size or modification time now differs from the
// status taken before it was read (or its status cannot be had).
bool changed_while_read(int fd, const struct stat& before);

// The overwrite decision for an existing file at path: proceed when there
// is none or the policy is force; under --no-clobber, exists_kept and skip;
// otherwise the reporter's answer to its question.
Overwrite confirm_overwrite(const char* path, OverwritePolicy policy, const FsReporter& reporter);
