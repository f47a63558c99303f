// Append mode. The whole run holds the archive's exclusive lock, taken
// before the scan (other commands of both programs take turns with it). New
// entries are always encoded into a temporary file first, so a failure
// while reading or encoding inputs never touches the archive. Then either
// the encoded bytes are copied over the old end marker (no stored path
// repeats), or the archive is rebuilt beside itself, locked there, and
// renamed into place.
//
// The in-place append changes the archive itself, so a kill or a power cut
// part way could leave it neither old nor new. A rollback record
// (archive/rollback_journal.h) makes every instant safe. The steps, and
// what a power cut after each leaves:
//
//   1. the record is written and synced, file and directory. Before this
//      is durable the archive is untouched: the next writer finds no record
//      or a torn one, removes it, and reads the old archive.
//   2. the new entries are written over the old end marker, then a new end
//      marker, and fdatasync. Until it returns, any mix of old and new bytes
//      can be on disk: the record puts back the old length, end marker and
//      header (the entry count is still the old one, the header unchanged).
//   3. the header gets the new entry count, and fdatasync. A header with
//      the new count on disk implies the entries before it are there too:
//      a writer finding the new length and the new header only removes the
//      record (the append was complete); anything else is undone.
//   4. the record is removed and the directory synced: the append is
//      committed, and only now reported.
//
// The next command that opens the archive for writing (an append, a
// repair, or a reader that can write; see archive/archive_lock.h) acts on a
// record it finds and says so in one line. A signal (SIGTERM, SIGINT, ...)
// undoes the append in its handler, as a failed write does, and removes the
// record after that.
#include "cli/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive/archive_index.h"
#include "archive/format.h"
#include "archive/rollback_journal.h"
#include "cli/copy_bytes.h"
#include "cli/create_command.h"
#include "cli/fs_messages.h"
#include "cli/run_lock.h"
#include "fs/create.h"
#include "fs/input_list.h"
#include "fs/paths.h"
#include "util/alloc.h"
#include "util/byte_order.h"
#include "util/file_handle.h"
#include "util/file_lock.h"
#include "util/interrupt_cleanup.h"
#include "util/open_file.h"
#include "util/printable.h"
#include "util/publish.h"

namespace {

void report_errno(const char* format, const char* path, int error)
{
    std::fprintf(stderr, format, program_name, printable(path).c_str(), std::strerror(error));
}

// scan_archive, saying why it failed.
int scan_or_report(const char* path, ArchiveIndex* index, uint64_t* end_marker_offset)
{
    std::string problem;
    if (scan_archive(path, index, end_marker_offset, &problem) == 0)
        return 0;
    if (!problem.empty())
        std::fprintf(stderr, "%s: %s\n", program_name, problem.c_str());
    return -1;
}

// Removes directory items whose stored path the archive already holds; the old
// entry keeps its mode and mtime.
void drop_stored_directories(InputList* list, const ArchiveIndex& index)
{
    std::vector<InputItem> kept;
    kept.reserve(list->items.size());
    for (auto& item : list->items) {
        bool stored = false;
        if (item.is_dir) {
            for (const auto& entry : index.entries) {
                if (entry.path == item.stored_path) {
                    stored = true;
                    break;
                }
            }
        }
        if (!stored)
            kept.push_back(std::move(item));
    }
    list->items = std::move(kept);
}

// A temporary file beside target; false after the message when it cannot
// be created.
bool create_temp_beside(const std::string& target, const PublishAttributes& attributes,
                        PublishFile* temp)
{
    int error = temp->create(target, attributes);
    if (error == 0 && temp->stream() == nullptr)
        error = errno != 0 ? errno : ENOMEM;
    if (error == 0)
        return true;
    temp->discard();
    std::fprintf(stderr, "%s: cannot create temp file in %s: %s\n", program_name,
                 printable(parent_directory(target)).c_str(), std::strerror(error));
    return false;
}

// A scratch file for the encoded entries, on the archive's file system
// beside it, that has no name: nothing of it is left behind however the run
// ends, and nothing of it is written back to disk ahead of the copy into
// the archive. Where a file cannot be made without a name, one is made and
// unlinked at once. Null after the message when it cannot be created.
std::FILE* open_scratch_beside(const std::string& target)
{
    const std::string directory = parent_directory(target);
    int fd = open_long_path(directory.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string name = (directory == "/" ? "" : directory) + "/." +
                           last_path_component(target) + ".tmp-XXXXXX";
        SignalsHeld held;  // the name is gone before a signal can end the run
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            unlink(name.c_str());
    }
    std::FILE* stream = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
    if (stream != nullptr)
        return stream;
    const int error = errno != 0 ? errno : ENOMEM;
    if (fd >= 0)
        close(fd);
    std::fprintf(stderr, "%s: cannot create temp file in %s: %s\n", program_name,
                 printable(directory).c_str(), std::strerror(error));
    return nullptr;
}

// Cuts off everything appended and rewrites the old end marker and header,
// then drops the rollback record that would have done the same. The archive
// stream is unbuffered, so nothing is left in stdio to be written after
// this.
void restore_archive(std::FILE* archive, const char* archive_path, const RollbackRecord& record,
                     const std::string& record_path)
{
    int fd = fileno(archive);
    bool restored = ftruncate(fd, static_cast<off_t>(record.old_length)) == 0 &&
                    write_all_at(fd, record.old_end_marker, 2, record.old_length - 2) &&
                    write_all_at(fd, record.old_header, ARCHIVE_HEADER_SIZE, 0) && fsync(fd) == 0;
    if (!restored) {
        // The record stays: the next writer tries again.
        report_errno("%s: could not restore %s after the failed append: %s\n", archive_path, errno);
        return;
    }
    (void)remove_rollback_record(record_path);
}

// Fills in what undoes the append, taken before the first byte is written.
// The scan has just proved that the end marker is the last two bytes, so the
// old length follows from it.
bool read_rollback_state(int fd, uint64_t end_marker_offset, uint64_t appended, uint32_t new_total,
                         RollbackRecord* record)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    record->device = static_cast<uint64_t>(status.st_dev);
    record->inode = static_cast<uint64_t>(status.st_ino);
    record->old_length = end_marker_offset + 2;
    record->new_length = end_marker_offset + appended + 2;
    // A file that shrank since the scan reads short: EIO.
    if (!read_all_at(fd, record->old_header, ARCHIVE_HEADER_SIZE, 0) ||
        !read_all_at(fd, record->old_end_marker, 2, end_marker_offset))
        return false;
    std::memcpy(record->new_header, record->old_header, ARCHIVE_HEADER_SIZE);
    record->new_header[4] = ARCHIVE_VERSION;
    put_le32(record->new_header + 6, new_total);
    return true;
}

// A stretch of bytes of the source file that becomes part of the archive.
struct SourceRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

bool copy_ranges(std::FILE* source, std::FILE* destination, const std::vector<SourceRange>& ranges)
{
    for (const SourceRange& range : ranges)
        if (fseeko(source, static_cast<off_t>(range.offset), SEEK_SET) != 0 ||
            copy_bytes(source, destination, range.length) != 0)
            return false;
    return true;
}

uint64_t total_length(const std::vector<SourceRange>& ranges)
{
    uint64_t total = 0;
    for (const SourceRange& range : ranges)
        total += range.length;
    return total;
}

// Status 0 or 2; prints its own messages. Copies the encoded entries
// (ranges of source) over the old end marker, under the rollback record.
// target is the archive's own file (links followed); messages name
// archive_path as typed.
int commit_in_place(const char* archive_path, const std::string& target, uint64_t end_marker_offset,
                    std::FILE* source, const std::vector<SourceRange>& ranges, uint32_t new_total)
{
    int fd = -1;
    if (int error = open_regular_file(target.c_str(), O_RDWR, &fd); error != 0) {
        report_errno("%s: cannot open %s: %s\n", archive_path, error);
        return 2;
    }
    FileHandle archive(fdopen(fd, "r+b"));
    if (!archive) {
        report_errno("%s: cannot open %s: %s\n", archive_path, errno);
        close(fd);
        return 2;
    }
    // Unbuffered (set before any other use of the stream): every byte reaches
    // the file at the call that writes it, so a failure is seen where it
    // happens and a restore is never undone by a late flush or the close.
    setvbuf(archive.get(), nullptr, _IONBF, 0);
    RollbackRecord record;
    if (!read_rollback_state(fd, end_marker_offset, total_length(ranges), new_total, &record)) {
        report_errno("%s: cannot open %s: %s\n", archive_path, errno);
        return 2;
    }
    const std::string record_path = rollback_record_path(archive_path);
    const InterruptPatch patches[] = {{record.old_length - 2, record.old_end_marker, 2},
                                      {0, record.old_header, ARCHIVE_HEADER_SIZE}};
    const int record_dir_fd =
        open(parent_directory(record_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int ticket = -1;
    {
        // A signal from here on undoes the append in the handler, and the
        // record goes after it: held off until both are in place.
        SignalsHeld held;
        if (int error = write_rollback_record(record_path, record); error != 0) {
            (void)remove_rollback_record(record_path);
            if (record_dir_fd >= 0)
                close(record_dir_fd);
            report_errno("%s: failed appending to %s: %s\n", archive_path, error);
            return 2;
        }
        ticket = on_interrupt_restore_then_unlink(fd, record.old_length, patches, 2, record_dir_fd,
                                                  last_path_component(record_path).c_str());
        if (ticket < 0)  // no room for the name: the record is left for the next writer
            ticket = on_interrupt_restore(fd, record.old_length, patches, 2);
    }
    auto release = [&] {
        cancel_interrupt_cleanup(ticket);
        if (record_dir_fd >= 0)
            close(record_dir_fd);
    };
    auto fail = [&](const char* format) {
        int error = errno;
        report_errno(format, archive_path, error);
        restore_archive(archive.get(), archive_path, record, record_path);
        release();
        return 2;
    };
    if (fseeko(archive.get(), static_cast<off_t>(end_marker_offset), SEEK_SET) != 0 ||
        !copy_ranges(source, archive.get(), ranges))
        return fail("%s: failed appending to %s: %s\n");
    if (!write_end_marker(archive.get()))
        return fail("%s: failed appending to %s: %s\n");
    // The entries are on disk before the header counts them.
    if (std::fflush(archive.get()) != 0 || fdatasync(fd) != 0)
        return fail("%s: failed writing %s: %s\n");
    if (!write_all_at(fd, record.new_header, ARCHIVE_HEADER_SIZE, 0))
        return fail("%s: failed updating header of %s: %s\n");
    if (fdatasync(fd) != 0)
        return fail("%s: failed writing %s: %s\n");
    release();
    // Committed once the record is gone (a power cut before: the next writer
    // finds the append complete and keeps it).
    if (int error = remove_rollback_record(record_path); error != 0) {
        report_errno("%s: failed writing %s: %s\n", archive_path, error);
        return 2;
    }
    if (archive.close() != 0) {
        report_errno("%s: failed writing %s: %s\n", archive_path, errno);
        return 2;
    }
    return 0;
}

// Status 0 or 2; prints its own messages. Encodes the list into a scratch
// file beside the archive, then appends it in place.
int append_in_place(const char* archive_path, const std::string& target, uint64_t end_marker_offset,
                    const InputList& list, const EncodeSettings& settings, uint32_t new_total,
                    EntryTotals* totals, const FsReporter& reporter)
{
    FileHandle scratch(open_scratch_beside(target));
    if (!scratch)
        return 2;
    std::FILE* encoded = scratch.get();
    if (write_entries(encoded, archive_path, list, settings, totals, reporter) != 0)
        return 2;
    errno = 0;
    if (std::fflush(encoded) != 0 || std::ferror(encoded)) {
        report_errno("%s: cannot write %s: %s\n", archive_path, errno != 0 ? errno : EIO);
        return 2;
    }
    if (fseeko(encoded, 0, SEEK_END) != 0)
        return 2;
    off_t encoded_length = ftello(encoded);
    if (encoded_length < 0)
        return 2;
    return commit_in_place(archive_path, target, end_marker_offset, encoded,
                           {SourceRange{0, static_cast<uint64_t>(encoded_length)}}, new_total);
}

// Status 0 or 2; prints its own messages. The rebuilt archive replaces
// target, the archive's own file: a symbolic link given as the archive stays
// a link to the updated file. write_new writes the new entries after the
// kept ones (0, or -1 after its message).
int rebuild_archive(const char* archive_path, const std::string& target, const ArchiveIndex& index,
                    const std::vector<bool>& marks, uint32_t new_total,
                    const std::function<int(std::FILE*)>& write_new)
{
    // The rebuilt archive keeps the old one's permission bits and group.
    PublishAttributes attributes;
    struct stat old_status;
    if (stat(target.c_str(), &old_status) == 0) {
        attributes.mode = old_status.st_mode & 07777;
        attributes.group = old_status.st_gid;
    }
    PublishFile temp;
    if (!create_temp_beside(target, attributes, &temp))
        return 2;
    // Locked from its first instant under the archive's name, so that a
    // command waiting for the archive waits on for this run to end.
    FileLock new_lock;
    if (int error = temp.lock(&new_lock); error != 0) {
        report_errno("%s: failed writing %s: %s\n", archive_path, error);
        return 2;
    }
    std::FILE* out = temp.stream();
    write_archive_header(out, new_total);  // a stream error shows at the flush or close below

    int fd = -1;
    if (int error = open_regular_file(target.c_str(), O_RDONLY, &fd); error != 0) {
        report_errno("%s: cannot open %s: %s\n", archive_path, error);
        return 2;
    }
    FileHandle archive(fdopen(fd, "rb"));
    if (!archive) {
        report_errno("%s: cannot open %s: %s\n", archive_path, errno);
        close(fd);
        return 2;
    }
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        if (marks[i])
            continue;
        const auto& entry = index.entries[i];
        if (fseeko(archive.get(), static_cast<off_t>(entry.offset), SEEK_SET) != 0 ||
            copy_bytes(archive.get(), out, entry.length) != 0) {
            report_errno("%s: failed rewriting %s: %s\n", archive_path, errno);
            return 2;
        }
    }
    archive.close();

    if (write_new(out) != 0)
        return 2;
    errno = 0;
    if (!write_end_marker(out) || temp.flush() != 0) {
        report_errno("%s: failed writing %s: %s\n", archive_path, errno != 0 ? errno : EIO);
        return 2;
    }
    if (int error = temp.commit(); error != 0) {
        report_errno(temp.failed_step() == PublishStep::sync ? "%s: failed writing %s: %s\n"
                                                             : "%s: cannot replace %s: %s\n",
                     archive_path, error);
        return 2;
    }
    return 0;
}

// How the new entries relate to the archive: which old entries they
// replace, and the total after the append. Every element with a new path is
// marked, so that after the rebuild one entry per replaced path remains even
// where the archive held it more than once.
struct AppendPlan {
    std::vector<bool> marks;
    std::size_t replaced = 0;
    uint32_t new_total = 0;
};

AppendPlan plan_append(const ArchiveIndex& index, const std::vector<std::string_view>& new_paths)
{
    AppendPlan plan;
    std::unordered_set<std::string_view> paths(new_paths.begin(), new_paths.end());
    plan.marks.assign(index.entries.size(), false);
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        plan.marks[i] = paths.count(index.entries[i].path) != 0;
        plan.replaced += plan.marks[i] ? 1 : 0;
    }
    plan.new_total = static_cast<uint32_t>(index.entries.size() + new_paths.size() - plan.replaced);
    return plan;
}

void print_added(const char* archive_path, std::size_t added, const AppendPlan& plan,
                 bool skipped)
{
    const char* skipped_note = skipped ? " [some files skipped]" : "";
    if (plan.replaced == 0)
        std::printf("%s: added %zu entries to %s (%u entries total)%s\n", program_name, added,
                    printable(archive_path).c_str(), plan.new_total, skipped_note);
    else
        std::printf("%s: added %zu entries to %s (%u entries total, %zu replaced)%s\n", program_name,
                    added, printable(archive_path).c_str(), plan.new_total, plan.replaced,
                    skipped_note);
}

// 0 with the archive's own file, or 2 after the message.
int archive_target(const char* archive_path, std::string* target)
{
    if (int error = follow_final_links(archive_path, target); error != 0) {
        report_errno("%s: cannot open %s: %s\n", archive_path, error);
        return 2;
    }
    return 0;
}

// The validating scan of the archive at archive_path. A FIFO would block
// the scan for ever, a device is no archive (a directory is left to the
// scan, which refuses it). 0 with the index, or 2 or 3 after the message;
// when missing is given, an archive that does not exist sets it and gives
// 0 with nothing printed.
int scan_existing(const char* archive_path, ArchiveIndex* index, uint64_t* end_marker_offset,
                  bool* missing = nullptr)
{
    struct stat status;
    if (stat(archive_path, &status) != 0) {
        if (errno == ENOENT && missing != nullptr) {
            *missing = true;
            return 0;
        }
        report_errno("%s: cannot stat %s: %s\n", archive_path, errno);
        return 2;
    }
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        report_errno("%s: cannot open %s: %s\n", archive_path, not_regular_error(status.st_mode));
        return 2;
    }
    return scan_or_report(archive_path, index, end_marker_offset) != 0 ? 3 : 0;
}

// The archive was missing when the run began and another process published
// one under its name while ours was being written: the entries we wrote go
// into that one, as an append of them would, under its exclusive lock.
int append_unpublished(const char* archive_path, UnpublishedArchive* built, FileLock* lock)
{
    (void)lock_for_run(archive_path, LockKind::exclusive, true, lock);
    ArchiveIndex index;
    uint64_t end_marker_offset = 0;
    if (int refused = scan_existing(archive_path, &index, &end_marker_offset); refused != 0)
        return refused;
    ArchiveIndex ours;
    uint64_t our_end = 0;
    const std::string& ours_path = built->file.temp_path();
    if (scan_or_report(ours_path.c_str(), &ours, &our_end) != 0)
        return 2;

    // Our directory entries that the archive holds already are left out,
    // as an append of the same inputs would leave them.
    std::unordered_set<std::string_view> stored;
    for (const auto& entry : index.entries)
        stored.insert(entry.path);
    std::vector<SourceRange> ranges;
    std::vector<std::string_view> new_paths;
    for (const auto& entry : ours.entries) {
        if (!entry.path.empty() && entry.path.back() == '/' && stored.count(entry.path) != 0)
            continue;
        ranges.push_back({entry.offset, entry.length});
        new_paths.push_back(entry.path);
    }
    const bool skipped = built->dropped != 0;
    const int status_code = skipped || built->totals.changed != 0 ? 2 : 0;
    if (ranges.empty()) {
        std::printf("%s: nothing to add to %s\n", program_name, printable(archive_path).c_str());
        return 0;
    }
    const AppendPlan plan = plan_append(index, new_paths);
    std::string target;
    if (int failed = archive_target(archive_path, &target); failed != 0)
        return failed;
    int fd = -1;
    if (int error = open_regular_file(ours_path.c_str(), O_RDONLY, &fd); error != 0) {
        report_errno("%s: cannot open %s: %s\n", archive_path, error);
        return 2;
    }
    FileHandle source(fdopen(fd, "rb"));
    if (!source) {
        close(fd);
        report_errno("%s: cannot open %s: %s\n", archive_path, errno);
        return 2;
    }
    const int written =
        plan.replaced == 0
            ? commit_in_place(archive_path, target, end_marker_offset, source.get(), ranges,
                              plan.new_total)
            : rebuild_archive(archive_path, target, index, plan.marks, plan.new_total,
                              [&](std::FILE* out) {
                                  if (copy_ranges(source.get(), out, ranges))
                                      return 0;
                                  report_errno("%s: failed rewriting %s: %s\n", archive_path, errno);
                                  return -1;
                              });
    if (written != 0)
        return written;
    print_added(archive_path, ranges.size(), plan, skipped);
    return status_code;
}

// The archive does not exist: it is created as -c would, and published
// only where none appeared meanwhile.
int create_for_append(const char* archive_path, const char* const* inputs, std::size_t input_count,
                      const EncodeSettings& settings, FileLock* lock)
{
    RunStatus run;
    UnpublishedArchive built;
    CreateSummary summary;
    const Created created = create_archive(inputs, input_count, archive_path, settings, OverwritePolicy::force,
                                           fs_reporter(&run), &summary, &built);
    if (created != Created::appeared)
        return finish_create(created, summary, run);
    return append_unpublished(archive_path, &built, lock);
}

}  // namespace

int append_to_archive(const char* archive_path, const char* const* inputs, std::size_t input_count,
                      const EncodeSettings& settings)
{
    // Alone with the archive from before the scan to the end of the run.
    FileLock lock;
    (void)lock_for_run(archive_path, LockKind::exclusive, true, &lock);
    ArchiveIndex index;
    uint64_t end_marker_offset = 0;
    bool missing = false;
    if (int refused = scan_existing(archive_path, &index, &end_marker_offset, &missing); refused != 0)
        return refused;
    if (missing)
        return create_for_append(archive_path, inputs, input_count, settings, &lock);

    std::string absolute_archive = absolute_path(archive_path);
    RunStatus run;
    const FsReporter reporter = fs_reporter(&run);
    InputList list;
    std::size_t dropped = 0;
    if (collect_inputs(inputs, input_count, absolute_archive.c_str(), "the archive", &list, &dropped,
                       reporter) != 0)
        return 2;

    drop_stored_directories(&list, index);
    if (list.items.empty()) {
        std::printf("%s: nothing to add to %s\n", program_name, printable(archive_path).c_str());
        // An input left out is a failure even when nothing else was asked.
        return dropped > 0 ? 2 : 0;
    }

    std::vector<std::string_view> new_paths;
    for (const auto& item : list.items)
        new_paths.push_back(item.stored_path);
    const AppendPlan plan = plan_append(index, new_paths);

    std::string target;
    if (int failed = archive_target(archive_path, &target); failed != 0)
        return failed;
    EntryTotals totals;
    const int status_code =
        plan.replaced == 0
            ? append_in_place(archive_path, target, end_marker_offset, list, settings,
                              plan.new_total, &totals, reporter)
            : rebuild_archive(archive_path, target, index, plan.marks, plan.new_total,
                              [&](std::FILE* out) {
                                  return write_entries(out, archive_path, list, settings, &totals, reporter);
                              });
    if (status_code != 0)
        return std::max(status_code, run.status);
    print_added(archive_path, list.items.size(), plan, dropped != 0);
    return std::max(dropped != 0 || totals.changed != 0 ? 2 : 0, run.status);
}
