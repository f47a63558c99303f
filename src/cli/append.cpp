// Append mode. New entries are always encoded into a temporary file first, so
// a failure while reading or encoding inputs never touches the archive. Then
// either the encoded bytes are copied over the old end marker (no stored path
// repeats), or the archive is rebuilt beside itself and renamed into place.
#include "cli/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive/archive_index.h"
#include "archive/format.h"
#include "cli/copy_bytes.h"
#include "fs/create.h"
#include "fs/extract.h"
#include "fs/input_list.h"
#include "util/alloc.h"
#include "util/file_handle.h"
#include "util/interrupt_cleanup.h"
#include "util/open_file.h"
#include "util/printable.h"
#include "util/publish.h"

namespace {

void report_errno(const char* format, const char* path, int error)
{
    std::fprintf(stderr, format, program_name, printable(path).c_str(), std::strerror(error));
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

// One flag per index element, set when a new item has that element's path.
// Every element with the path is marked, so that after the rebuild one entry
// per replaced path remains even where the archive held it more than once.
std::vector<bool> mark_replacements(const InputList& list, const ArchiveIndex& index)
{
    std::unordered_set<std::string_view> new_paths;
    for (const auto& item : list.items)
        new_paths.insert(item.stored_path);
    std::vector<bool> marks(index.entries.size(), false);
    for (std::size_t i = 0; i < index.entries.size(); ++i)
        marks[i] = new_paths.count(index.entries[i].path) != 0;
    return marks;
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

// What the archive looked like before an in-place append, so that a failure
// part way can put it back byte for byte.
struct ArchiveSnapshot {
    uint64_t length = 0;
    uint64_t end_marker_offset = 0;
    uint8_t header[ARCHIVE_HEADER_SIZE] = {};
};

bool write_all_at(int fd, const uint8_t* bytes, std::size_t count, uint64_t offset)
{
    while (count > 0) {
        ssize_t written = pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
        offset += static_cast<uint64_t>(written);
    }
    return true;
}

// Cuts off everything appended and rewrites the old end marker and header.
// The archive stream is unbuffered, so nothing is left in stdio to be
// written after this.
void restore_archive(std::FILE* archive, const char* archive_path, const ArchiveSnapshot& snapshot)
{
    int fd = fileno(archive);
    static const uint8_t end_marker[2] = {0, 0};
    bool restored = ftruncate(fd, static_cast<off_t>(snapshot.length)) == 0 &&
                    write_all_at(fd, end_marker, 2, snapshot.end_marker_offset) &&
                    write_all_at(fd, snapshot.header, ARCHIVE_HEADER_SIZE, 0) && fsync(fd) == 0;
    if (!restored)
        report_errno("%s: could not restore %s after the failed append: %s\n", archive_path, errno);
}

// Taken before the first byte is written. The scan has just proved that the
// end marker is the last two bytes, so the old length follows from it.
bool read_snapshot(std::FILE* archive, uint64_t end_marker_offset, ArchiveSnapshot* snapshot)
{
    snapshot->end_marker_offset = end_marker_offset;
    snapshot->length = end_marker_offset + 2;
    ssize_t got = pread(fileno(archive), snapshot->header, ARCHIVE_HEADER_SIZE, 0);
    if (got == ARCHIVE_HEADER_SIZE)
        return true;
    if (got >= 0)
        errno = EIO;  // the file shrank since the scan; a short read sets no error
    return false;
}

bool update_header(std::FILE* archive, uint32_t new_total)
{
    uint8_t count[4];
    put_le32(count, new_total);
    return fseeko(archive, 4, SEEK_SET) == 0 && std::fputc(ARCHIVE_VERSION, archive) != EOF &&
           fseeko(archive, 6, SEEK_SET) == 0 && std::fwrite(count, 1, 4, archive) == 4;
}

// Status 0 or 2; prints its own messages. target is the archive's own file
// (links followed); messages name archive_path as typed.
int append_in_place(const char* archive_path, const std::string& target, uint64_t end_marker_offset,
                    const InputList& list, const EncodeSettings& settings, uint32_t new_total,
                    EntryTotals* totals)
{
    PublishFile temp;  // scratch only: never published
    if (!create_temp_beside(target, PublishAttributes{}, &temp))
        return 2;
    std::FILE* encoded = temp.stream();
    if (write_entries(encoded, archive_path, list, settings, totals) != 0)
        return 2;
    if (int error = temp.flush(); error != 0) {
        report_errno("%s: cannot write %s: %s\n", archive_path, error);
        return 2;
    }
    if (fseeko(encoded, 0, SEEK_END) != 0)
        return 2;
    off_t encoded_length = ftello(encoded);
    if (encoded_length < 0)
        return 2;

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
    ArchiveSnapshot snapshot;
    if (!read_snapshot(archive.get(), end_marker_offset, &snapshot)) {
        report_errno("%s: cannot open %s: %s\n", archive_path, errno);
        return 2;
    }
    // Should a signal end the program part way, the same restore runs from
    // the handler.
    static const uint8_t end_marker[2] = {0, 0};
    const InterruptPatch patches[] = {{snapshot.end_marker_offset, end_marker, 2},
                                      {0, snapshot.header, ARCHIVE_HEADER_SIZE}};
    int ticket = on_interrupt_restore(fileno(archive.get()), snapshot.length, patches, 2);

    auto fail = [&](const char* format) {
        int error = errno;
        report_errno(format, archive_path, error);
        restore_archive(archive.get(), archive_path, snapshot);
        cancel_interrupt_cleanup(ticket);
        return 2;
    };
    if (fseeko(encoded, 0, SEEK_SET) != 0 ||
        fseeko(archive.get(), static_cast<off_t>(end_marker_offset), SEEK_SET) != 0 ||
        copy_bytes(encoded, archive.get(), static_cast<uint64_t>(encoded_length)) != 0)
        return fail("%s: failed appending to %s: %s\n");
    temp.discard();
    if (!write_end_marker(archive.get()))
        return fail("%s: failed appending to %s: %s\n");
    if (!update_header(archive.get(), new_total))
        return fail("%s: failed updating header of %s: %s\n");
    if (std::fflush(archive.get()) != 0 || fsync(fileno(archive.get())) != 0)
        return fail("%s: failed writing %s: %s\n");
    cancel_interrupt_cleanup(ticket);
    if (archive.close() != 0) {
        report_errno("%s: failed writing %s: %s\n", archive_path, errno);
        return 2;
    }
    return 0;
}

// Status 0 or 2; prints its own messages. The rebuilt archive replaces
// target, the archive's own file: a symbolic link given as the archive stays
// a link to the updated file.
int rebuild_archive(const char* archive_path, const std::string& target, const ArchiveIndex& index,
                    const std::vector<bool>& marks, const InputList& list,
                    const EncodeSettings& settings, uint32_t new_total, EntryTotals* totals)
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

    if (write_entries(out, archive_path, list, settings, totals) != 0)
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

}  // namespace

int append_to_archive(const char* archive_path, const char* const* inputs, std::size_t input_count,
                      const EncodeSettings& settings)
{
    struct stat status;
    if (stat(archive_path, &status) != 0) {
        if (errno == ENOENT)
            return create_archive(inputs, input_count, archive_path, settings, OverwritePolicy::force);
        report_errno("%s: cannot stat %s: %s\n", archive_path, errno);
        return 2;
    }
    // A FIFO would block the scan for ever, a device is no archive. (A
    // directory is left to the scan, which refuses it.)
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        report_errno("%s: cannot open %s: %s\n", archive_path, not_regular_error(status.st_mode));
        return 2;
    }

    ArchiveIndex index;
    uint64_t end_marker_offset = 0;
    if (scan_archive(archive_path, &index, &end_marker_offset) != 0)
        return 3;

    std::string absolute_archive = absolute_path(archive_path);
    InputList list;
    std::size_t dropped = 0;
    if (collect_inputs(inputs, input_count, absolute_archive.c_str(), "the archive", &list, &dropped) != 0)
        return 2;

    drop_stored_directories(&list, index);
    if (list.items.empty()) {
        std::printf("%s: nothing to add to %s\n", program_name, printable(archive_path).c_str());
        // An input left out is a failure even when nothing else was asked.
        return dropped > 0 ? 2 : 0;
    }

    std::vector<bool> marks = mark_replacements(list, index);
    std::size_t replaced = 0;
    for (bool mark : marks)
        replaced += mark ? 1 : 0;
    auto new_total = static_cast<uint32_t>(index.entries.size() + list.items.size() - replaced);
    const char* skipped_note = dropped != 0 ? " [some files skipped]" : "";

    std::string target;
    if (int error = follow_final_links(archive_path, &target); error != 0) {
        report_errno("%s: cannot open %s: %s\n", archive_path, error);
        return 2;
    }
    EntryTotals totals;
    if (replaced == 0) {
        int status_code = append_in_place(archive_path, target, end_marker_offset, list, settings,
                                          new_total, &totals);
        if (status_code != 0)
            return status_code;
        std::printf("%s: added %zu entries to %s (%u entries total)%s\n", program_name, list.items.size(),
                    printable(archive_path).c_str(), new_total, skipped_note);
    } else {
        int status_code = rebuild_archive(archive_path, target, index, marks, list, settings,
                                          new_total, &totals);
        if (status_code != 0)
            return status_code;
        std::printf("%s: added %zu entries to %s (%u entries total, %zu replaced)%s\n", program_name,
                    list.items.size(), printable(archive_path).c_str(), new_total, replaced,
                    skipped_note);
    }
    return dropped != 0 || totals.changed != 0 ? 2 : 0;
}
