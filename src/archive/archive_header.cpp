// The 16-byte archive header, the end marker, and opening an archive for reading.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "archive/format.h"
#include "util/alloc.h"
#include "util/byte_order.h"
#include "util/open_file.h"
#include "util/printable.h"
#include "util/spool.h"

namespace {

constexpr uint8_t ARCHIVE_MAGIC[4] = {'U', 'L', 'V', 'R'};

}  // namespace

// The caller provides ARCHIVE_HEADER_SIZE bytes. The magic fills bytes 0..3, the version byte 4
// and the count bytes 6..9, low byte first: 258 entries are stored as 02 01 00 00.
void encode_archive_header(uint32_t entry_count, uint8_t* header)
{
    // Clearing must come before the fields are set; it is what leaves the reserved bytes zero.
    std::memset(header, 0, ARCHIVE_HEADER_SIZE);
    std::memcpy(header, ARCHIVE_MAGIC, sizeof ARCHIVE_MAGIC);
    header[4] = ARCHIVE_VERSION;
    put_le32(header + 6, entry_count);
}

bool write_archive_header(std::FILE* stream, uint32_t entry_count)
{
    uint8_t header[ARCHIVE_HEADER_SIZE];
    encode_archive_header(entry_count, header);
    // True may only mean that stdio has buffered the bytes; a later flush or close can still fail.
    return std::fwrite(header, 1, sizeof header, stream) == sizeof header;
}

// On false *entry_count is left untouched.
bool parse_archive_header(const uint8_t* header, uint32_t* entry_count)
{
    // Reserved bytes 5 and 10..15 are deliberately not looked at.
    if (std::memcmp(header, ARCHIVE_MAGIC, sizeof ARCHIVE_MAGIC) != 0 || header[4] != ARCHIVE_VERSION)
        return false;
    *entry_count = get_le32(header + 6);
    return true;
}

bool read_archive_header(std::FILE* stream, uint32_t* entry_count)
{
    uint8_t header[ARCHIVE_HEADER_SIZE];
    if (std::fread(header, 1, sizeof header, stream) != sizeof header)
        return false;
    return parse_archive_header(header, entry_count);
}

// The old stream is closed whatever the outcome, but the stream, count and size are set only on
// ok, when reading continues just past the header. *error is nonzero only for unreadable.
ArchiveOpen open_archive(const char* path, FileHandle* stream, uint32_t* entry_count, uint64_t* file_size,
                         int* error)
{
    stream->close();
    *error = 0;
    // Only a regular file is an archive: a directory opens for reading but
    // holds no bytes, a FIFO would block the run for ever, a device is no
    // file of ours. Each is reported as the failed open it is.
    int fd = -1;
    struct stat status;
    if (std::strcmp(path, "-") == 0) {
        // fstat runs only once a descriptor was obtained, so errno is consulted only for its
        // failure.
        if (int failed = standard_input_as_file(&fd); failed != 0 || fstat(fd, &status) != 0) {
            *error = failed != 0 ? failed : errno;
            // *error is already saved, since close may overwrite errno.
            if (fd >= 0)
                close(fd);
            return ArchiveOpen::unreadable;
        }
    } else if (int failed = open_regular_file(path, O_RDONLY, &fd, &status); failed != 0) {
        *error = failed;
        return ArchiveOpen::unreadable;
    }
    // A negative size skips fdopen, so both cases reach the branch below with fd still ours to
    // close. After a successful fdopen the stream owns fd.
    FileHandle file(status.st_size < 0 ? nullptr : fdopen(fd, "rb"));
    if (!file) {
        close(fd);
        return ArchiveOpen::size_unknown;
    }
    uint32_t count = 0;
    // A file shorter than the header, even an empty one, ends here too.
    if (!read_archive_header(file.get(), &count))
        return ArchiveOpen::not_archive;
    *stream = std::move(file);
    *entry_count = count;
    *file_size = static_cast<uint64_t>(status.st_size);
    return ArchiveOpen::ok;
}

std::string archive_open_problem(ArchiveOpen outcome, const char* path, int error)
{
    switch (outcome) {
    case ArchiveOpen::unreadable:
        if (std::strcmp(path, "-") == 0)
            return std::string("cannot read the archive from standard input: ") + std::strerror(error);
        return "cannot open " + printable(path) + ": " + std::strerror(error);
    case ArchiveOpen::not_archive:
        return printable(path) + " is not an ulvar archive (bad magic/version)";
    case ArchiveOpen::ok:
    case ArchiveOpen::size_unknown:
        break;
    }
    // Empty for size_unknown as well as ok, so an empty text does not prove success.
    return "";
}

bool write_end_marker(std::FILE* stream)
{
    const uint8_t marker[2] = {0, 0};
    return std::fwrite(marker, 1, sizeof marker, stream) == sizeof marker;
}
