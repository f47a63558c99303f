// The list, inspect and tree views. They read the archive front to back from
// its entry headers alone and seek over every entry's stored data, so their
// cost grows with the number of entries, never with the size of the data.
// They do not validate the archive first: rows for the entries before a
// damaged spot are printed before the damage is reported.
#include "cli/views.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "cli/fs_messages.h"
#include "cli/no_match.h"
#include "cli/tree.h"
#include "util/alloc.h"
#include "util/file_handle.h"
#include "util/printable.h"

static_assert(sizeof(off_t) == 8, "archives need 64-bit file offsets");

namespace {

constexpr int STATUS_OK = 0;
constexpr int STATUS_CORRUPT = 3;

// Moves the read position forward over an entry's stored data. A distance
// that would carry the position past the largest file offset is refused
// here rather than left to overflow inside the stream library.
bool skip_stored_data(std::FILE* stream, uint64_t stored_size)
{
    const off_t position = ftello(stream);
    if (position < 0 || stored_size > static_cast<uint64_t>(INT64_MAX - position))
        return false;
    return fseeko(stream, static_cast<off_t>(stored_size), SEEK_CUR) == 0;
}

// How a walk over the entry headers ended.
enum class WalkEnd {
    end_marker,  // at the EndMarker, and the EndMarker is the last two bytes
    trailing,    // at an EndMarker with bytes after it: an early one is damage
    failed,      // stopped after printing why; the status is 3
};

// Reads entry headers up to the EndMarker, handing every entry that passes
// the filter to on_entry and counting it in *shown.
template <typename OnEntry>
WalkEnd walk_entries(std::FILE* stream, uint64_t file_size, const EntryFilter& filter,
                     uint32_t* shown, OnEntry on_entry)
{
    EntryRecord record;
    for (;;) {
        const int outcome = read_entry_header(stream, &record);
        if (outcome == 1) {
            // A zeroed header reads as an EndMarker; whatever follows it
            // would be lost without a word.
            const off_t after = ftello(stream);
            return after >= 0 && static_cast<uint64_t>(after) == file_size ? WalkEnd::end_marker
                                                                            : WalkEnd::trailing;
        }
        if (outcome != 0) {
            std::fprintf(stderr, "%s: truncated or corrupt entry header\n", program_name);
            return WalkEnd::failed;
        }
        if (entry_matches(filter, record.path, record.mtime)) {
            on_entry(record);
            ++*shown;
        }
        if (!skip_stored_data(stream, record.stored_size)) {
            std::fprintf(stderr, "%s: truncated archive\n", program_name);
            return WalkEnd::failed;
        }
    }
}

// The status after the view's normal output: 3 with the scan's message when
// the EndMarker was not the end of the file.
int finish_view(WalkEnd end, const char* archive_path)
{
    if (end != WalkEnd::trailing)
        return STATUS_OK;
    std::fprintf(stderr, "%s: %s has trailing bytes after the end marker\n", program_name,
                 printable(archive_path).c_str());
    return STATUS_CORRUPT;
}

// Opens the archive for a view; on failure, after saying why, the status
// to return: 2 when the archive cannot be read, 3 when it is no ulvar
// archive.
int open_for_view(const char* archive_path, FileHandle* archive, uint64_t* file_size)
{
    std::FILE* stream = nullptr;
    uint32_t entry_count = 0;  // information only: the EndMarker ends the walk
    int error = 0;
    const ArchiveOpen opened = open_archive(archive_path, &stream, &entry_count, file_size, &error);
    if (opened != ArchiveOpen::ok)
        return report_not_opened(opened, archive_path, error);
    *archive = FileHandle(stream);
    return STATUS_OK;
}

}  // namespace

int list_archive(const char* archive_path, const EntryFilter& filter)
{
    FileHandle archive;
    uint64_t file_size = 0;
    if (const int status = open_for_view(archive_path, &archive, &file_size); status != 0)
        return status;
    std::printf("%-40s %12s %12s  lvl ecc       crc16\n", "path", "original", "stored");
    uint32_t shown = 0;
    const WalkEnd end = walk_entries(archive.get(), file_size, filter, &shown, [](const EntryRecord& entry) {
        std::printf("%-40s %12s %12s  %d   %-8s  %04x\n", printable(entry.path).c_str(),
                    format_size(entry.orig_size).c_str(), format_size(entry.stored_size).c_str(),
                    static_cast<int>(entry.level), format_ecc(entry).c_str(),
                    static_cast<unsigned>(entry.crc16));
    });
    if (end == WalkEnd::failed)
        return STATUS_CORRUPT;
    if (shown == 0 && report_no_match(filter))
        return finish_view(end, archive_path);
    std::printf("%u entries\n", shown);
    return finish_view(end, archive_path);
}

int inspect_archive(const char* archive_path, const EntryFilter& filter)
{
    FileHandle archive;
    uint64_t file_size = 0;
    if (const int status = open_for_view(archive_path, &archive, &file_size); status != 0)
        return status;
    std::printf("%-40s %-10s %-4s %-11s %-20s %12s %12s  %3s %-8s %6s\n", "path", "type", "perm",
                "symbolic", "mtime (UTC)", "original", "stored", "lvl", "ecc", "crc16");
    uint32_t shown = 0;
    uint32_t directories = 0;
    uint32_t files = 0;
    const WalkEnd end = walk_entries(archive.get(), file_size, filter, &shown, [&](const EntryRecord& entry) {
        const bool is_dir = (entry.flags & ENTRY_FLAG_DIR) != 0;
        std::printf("%-40s %-10s %04o %-11s %-20s %12s %12s  %3u %-8s %04x\n",
                    printable(entry.path).c_str(),
                    is_dir ? "directory" : "file", static_cast<unsigned>(entry.mode & 07777),
                    format_permissions(is_dir, entry.mode).c_str(),
                    format_mtime_utc(entry.mtime).c_str(), format_size(entry.orig_size).c_str(),
                    format_size(entry.stored_size).c_str(), static_cast<unsigned>(entry.level),
                    format_ecc(entry).c_str(), static_cast<unsigned>(entry.crc16));
        ++(is_dir ? directories : files);
    });
    if (end == WalkEnd::failed)
        return STATUS_CORRUPT;
    if (shown == 0 && report_no_match(filter))
        return finish_view(end, archive_path);
    std::printf("%u entries (%u directories, %u files)\n", shown, directories, files);
    return finish_view(end, archive_path);
}

int print_archive_tree(const char* archive_path, const EntryFilter& filter)
{
    FileHandle archive;
    uint64_t file_size = 0;
    if (const int status = open_for_view(archive_path, &archive, &file_size); status != 0)
        return status;
    TreeNode root;
    root.is_dir = true;
    uint32_t taken = 0;
    const WalkEnd end = walk_entries(archive.get(), file_size, filter, &taken, [&](const EntryRecord& entry) {
        const bool is_dir = (entry.flags & ENTRY_FLAG_DIR) != 0;
        tree_add_path(&root, entry.path, is_dir, entry.orig_size);
    });
    if (end == WalkEnd::failed)
        return STATUS_CORRUPT;
    if (taken == 0 && report_no_match(filter))
        return finish_view(end, archive_path);
    std::printf("%s\n", printable(archive_path).c_str());
    tree_print(stdout, &root, "");
    const TreeCounts counts = tree_count(root);
    std::printf("\n%u directories, %u files\n", counts.directories, counts.files);
    return finish_view(end, archive_path);
}
