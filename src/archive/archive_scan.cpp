// The validating scan: every entry header is read and checked, stored data is
// skipped with relative seeks, and the end marker must be the last two bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

#include "archive/archive_index.h"
#include "archive/format.h"
#include "util/alloc.h"
#include "util/file_handle.h"
#include "util/open_file.h"
#include "util/printable.h"

namespace {

void append_entry(std::vector<ArchiveIndexEntry>* entries, ArchiveIndexEntry entry)
{
    if (entries->size() == entries->capacity())
        entries->reserve(entries->capacity() == 0 ? 64 : entries->capacity() * 2);
    entries->push_back(std::move(entry));
}

// "<path> <what>" in *problem, when it is not null (a silent scan).
int scan_failure(const char* what, const char* path, std::string* problem)
{
    if (problem != nullptr)
        *problem = printable(path) + " " + what;
    return -1;
}

// Walks the entries of an archive positioned after its header. 0 with the
// entries and the end marker offset, or -1 with the problem.
int scan_entries(std::FILE* file, const char* path, uint64_t file_size,
                 std::vector<ArchiveIndexEntry>* entries, uint64_t* end_marker_offset, std::string* problem)
{
    static const char* const CORRUPT = "is truncated or has a corrupt entry header";
    for (;;) {
        const off_t position = ftello(file);
        if (position < 0)
            return scan_failure(CORRUPT, path, problem);
        const uint64_t offset = static_cast<uint64_t>(position);

        EntryRecord record;
        const int outcome = read_entry_header(file, &record);
        if (outcome == 1) {
            const off_t after = ftello(file);
            if (file_size >= 2 && offset == file_size - 2 && after >= 0 &&
                static_cast<uint64_t>(after) == file_size) {
                *end_marker_offset = offset;
                return 0;
            }
            return scan_failure("has trailing bytes after the end marker", path, problem);
        }
        if (outcome != 0)
            return scan_failure(CORRUPT, path, problem);

        // An entry that claims to reach past the end of the file cannot be
        // whole: the next header read would fail at the end of the file, so
        // say so now, before the sizes can overflow or drive a huge seek.
        const uint64_t header_and_path = ENTRY_HEADER_SIZE + record.path.size();
        if (offset > file_size || file_size - offset < header_and_path ||
            record.stored_size > file_size - offset - header_and_path)
            return scan_failure(CORRUPT, path, problem);

        const uint64_t length = header_and_path + record.stored_size;
        const uint64_t skip = record.stored_size;
        append_entry(entries, ArchiveIndexEntry{std::move(record.path), offset, length});
        if (fseeko(file, static_cast<off_t>(skip), SEEK_CUR) != 0)
            return scan_failure("is truncated", path, problem);
    }
}

}  // namespace

int scan_archive(const char* path, ArchiveIndex* index, uint64_t* end_marker_offset, std::string* problem)
{
    free_archive_index(index);

    FileHandle file;
    uint32_t entry_count = 0;  // information only: the end marker ends the sequence
    uint64_t file_size = 0;
    int error = 0;
    if (const ArchiveOpen opened = open_archive(path, &file, &entry_count, &file_size, &error);
        opened != ArchiveOpen::ok) {
        *problem = archive_open_problem(opened, path, error);
        return -1;
    }

    std::vector<ArchiveIndexEntry> entries;
    uint64_t marker = 0;
    if (scan_entries(file.get(), path, file_size, &entries, &marker, problem) != 0)
        return -1;
    index->entries = std::move(entries);
    *end_marker_offset = marker;
    return 0;
}

void free_archive_index(ArchiveIndex* index)
{
    // Swap with an empty vector so that the capacity goes back to 0 as well.
    std::vector<ArchiveIndexEntry>().swap(index->entries);
}

bool archive_scans_whole(const char* path)
{
    int fd = -1;
    struct stat status;
    if (open_regular_file(path, O_RDONLY, &fd, &status) != 0)
        return false;
    std::FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        close(fd);
        return false;
    }
    FileHandle file(stream);
    uint32_t entry_count = 0;
    if (!read_archive_header(stream, &entry_count))
        return false;
    std::vector<ArchiveIndexEntry> entries;
    uint64_t marker = 0;
    return scan_entries(stream, path, static_cast<uint64_t>(status.st_size), &entries, &marker, nullptr) == 0;
}
