// Extraction (-d) and test (-t): the archive is read once, front to back.
// Every size taken from a header is checked against the bytes really left in
// the file before it drives a read, a seek or an allocation, so a hostile
// header cannot make us allocate more than the archive holds.
//
// Paths written are always the destination, '/', and a stored path that the
// entry-header reader accepted (no leading '/', no ".." component, no zero
// byte). Nothing here rewrites a stored path, so nothing can turn a refused
// path into an accepted one. This program never creates symbolic links, so
// an archive cannot plant a link and then write through it; links that
// already exist in the destination are followed in the leading directories
// (as tar does), but never at the last component. A file is never written
// in place: its content goes to a temporary file beside it, renamed over the
// output path only after its SHA-256 matched, so an existing file is
// replaced (never written through a hard link, never left half written) and
// anything but a regular file at the output path is refused.
#include "fs/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/format.h"
#include "codec/entry_codec.h"
#include "fs/atomic_output.h"
#include "fs/create.h"
#include "fs/no_match.h"
#include "util/alloc.h"
#include "util/open_file.h"
#include "util/printable.h"

namespace {

// What the loop does after an entry.
enum class Next { entry, stop };

struct ExtractRun {
    std::FILE* archive = nullptr;
    uint64_t file_size = 0;
    std::string destination;
    OverwritePolicy policy = OverwritePolicy::ask;
    bool extract = false;
    int exit_code = 0;
    bool trailing_bytes = false;  // the EndMarker read was not the end of the file
};

void raise_exit_code(ExtractRun& run, int code)
{
    if (run.exit_code < code)
        run.exit_code = code;
}

// Bytes of the archive after the current position; 0 when the position is
// unknown or lies past the size seen at open time.
uint64_t bytes_left(const ExtractRun& run)
{
    off_t position = ftello(run.archive);
    if (position < 0 || static_cast<uint64_t>(position) > run.file_size)
        return 0;
    return run.file_size - static_cast<uint64_t>(position);
}

bool read_exact(std::FILE* stream, uint8_t* out, uint64_t length)
{
    // Chunks keep every fread count well inside size_t on any host.
    constexpr uint64_t CHUNK = uint64_t{1} << 30;
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(length < CHUNK ? length : CHUNK);
        std::size_t got = std::fread(out, 1, want, stream);
        if (got != want)
            return false;
        out += got;
        length -= got;
    }
    return true;
}

// Reads and drops bytes (the data of a directory entry), without holding
// them all in memory.
bool discard_exact(std::FILE* stream, uint64_t length)
{
    uint8_t chunk[65536];
    while (length > 0) {
        std::size_t want = length < sizeof chunk ? static_cast<std::size_t>(length) : sizeof chunk;
        if (std::fread(chunk, 1, want, stream) != want)
            return false;
        length -= want;
    }
    return true;
}

std::string correction_note(int32_t rs_corrected, int32_t bch_corrected)
{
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

// Why the output path cannot take a regular file, or 0 when it can (nothing
// there, or a regular file to replace). A symbolic link is refused, not
// followed, so an archive can never make us write through one; a device,
// FIFO or socket would otherwise be replaced by the rename.
int output_path_refusal(const std::string& path)
{
    struct stat status;
    if (stat_long_path(path.c_str(), &status, false) != 0)
        return errno == ENOENT ? 0 : errno;
    return not_regular_error(status.st_mode);
}

bool write_all(int fd, const uint8_t* data, uint64_t length, int* error)
{
    while (length > 0) {
        std::size_t want = length < (uint64_t{1} << 30) ? static_cast<std::size_t>(length)
                                                          : std::size_t{1} << 30;
        ssize_t written = write(fd, data, want);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            *error = written < 0 ? errno : EIO;
            return false;
        }
        data += written;
        length -= static_cast<uint64_t>(written);
    }
    return true;
}

// Writes the content to a temporary file beside path and renames it over
// path once it is complete; 0, or the errno of the step that failed (the
// temporary file is then gone and whatever was at path is untouched). The
// file receives its bits before the rename: a write by an unprivileged
// process would clear set-id bits, and the content is never readable under
// the final name with the wrong bits or only in part.
int write_output_file(const std::string& path, const uint8_t* data, uint64_t length, uint32_t mode)
{
    if (int refusal = output_path_refusal(path); refusal != 0)
        return refusal;
    AtomicOutput out;
    if (int error = out.create(path); error != 0)
        return error;
    int error = 0;
    if (!write_all(out.fd(), data, length, &error))
        return error;
    uint32_t bits = mode & 07777;
    if ((error = out.finish(static_cast<mode_t>(bits != 0 ? bits : 0644))) != 0)
        return error;
    // Something may have taken the name while the content was written.
    if (int refusal = output_path_refusal(path); refusal != 0)
        return refusal;
    return out.commit();
}

Next handle_directory(ExtractRun& run, const EntryRecord& entry)
{
    if (!discard_exact(run.archive, entry.stored_size)) {
        std::fprintf(stderr, "%s: truncated data for %s\n", program_name, printable(entry.path).c_str());
        raise_exit_code(run, 3);
        return Next::stop;
    }
    if (run.extract) {
        std::string path = run.destination + "/" + entry.path;
        if (make_directories(path) != 0)
            std::fprintf(stderr, "%s: cannot create directory %s: %s\n", program_name, printable(path).c_str(),
                         std::strerror(errno));
    }
    std::printf("  %s/ (dir)\n", printable(entry.path).c_str());
    return Next::entry;
}

void write_file_entry(ExtractRun& run, const EntryRecord& entry, const DecodedEntry& decoded,
                      const std::string& note)
{
    std::string output_path = run.destination + "/" + entry.path;
    std::string parent = parent_directory(output_path);
    if (make_directories(parent) != 0)
        std::fprintf(stderr, "%s: cannot create %s: %s\n", program_name, printable(parent).c_str(),
                     std::strerror(errno));
    if (!confirm_overwrite(output_path.c_str(), run.policy)) {
        std::printf("  %s skipped\n", printable(entry.path).c_str());
        return;
    }
    int error = write_output_file(output_path, decoded.content, decoded.length, entry.mode);
    if (error != 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", program_name, printable(output_path).c_str(),
                     std::strerror(error));
        raise_exit_code(run, 2);
        return;
    }
    std::printf("  %s OK%s\n", printable(entry.path).c_str(), note.c_str());
}

Next handle_file(ExtractRun& run, const EntryRecord& entry)
{
    // The bytes-left check has bounded stored_size by the real file size.
    DecodedEntry decoded;
    int status;
    {
        MallocPtr<uint8_t> stored(static_cast<uint8_t*>(alloc_or_die(entry.stored_size)));
        if (!read_exact(run.archive, stored.get(), entry.stored_size)) {
            std::fprintf(stderr, "%s: truncated data for %s\n", program_name, printable(entry.path).c_str());
            raise_exit_code(run, 3);
            return Next::stop;
        }
        status = decode_entry(stored.get(), entry.stored_size, coding_params_of(entry), &decoded);
    }
    // The stored bytes are gone before the content is written.
    MallocPtr<uint8_t> content(decoded.content);
    if (status != 0 && status != DECODE_TOO_LONG) {
        std::fprintf(stderr, "%s: %s: corrupt or unrecoverable data\n", program_name,
                     printable(entry.path).c_str());
        raise_exit_code(run, 3);
        return Next::entry;
    }
    if (status == DECODE_TOO_LONG || decoded.length != entry.orig_size) {
        std::fprintf(stderr, "%s: %s: size mismatch after decode\n", program_name,
                     printable(entry.path).c_str());
        raise_exit_code(run, 3);
        return Next::entry;
    }
    std::string note = correction_note(decoded.rs_corrected, decoded.bch_corrected);
    if (!run.extract) {
        std::printf("  %s OK%s\n", printable(entry.path).c_str(), note.c_str());
        return Next::entry;
    }
    write_file_entry(run, entry, decoded, note);
    return Next::entry;
}

// One entry, from its header on. Counts it in *selected when the filter
// takes it.
Next handle_entry(ExtractRun& run, const EntryFilter& filter, uint64_t* selected)
{
    EntryRecord entry;
    int status = read_entry_header(run.archive, &entry);
    if (status == 1) {
        // A zeroed header reads as an EndMarker: entries after it would be
        // lost without a word.
        run.trailing_bytes = bytes_left(run) != 0;
        return Next::stop;
    }
    if (status != 0) {
        std::fprintf(stderr, "%s: truncated or corrupt entry header\n", program_name);
        raise_exit_code(run, 3);
        return Next::stop;
    }
    if (bytes_left(run) < entry.stored_size) {
        std::fprintf(stderr, "%s: entry %s claims more data than the file holds\n", program_name,
                     printable(entry.path).c_str());
        raise_exit_code(run, 3);
        return Next::stop;
    }
    if (!entry_matches(filter, entry.path, entry.mtime)) {
        // stored_size <= bytes left <= the file size, so it fits in off_t.
        if (fseeko(run.archive, static_cast<off_t>(entry.stored_size), SEEK_CUR) != 0) {
            std::fprintf(stderr, "%s: truncated archive\n", program_name);
            raise_exit_code(run, 3);
            return Next::stop;
        }
        return Next::entry;
    }
    ++*selected;
    if (entry.flags & ENTRY_FLAG_DIR)
        return handle_directory(run, entry);
    return handle_file(run, entry);
}

}  // namespace

int make_directories(const std::string& path)
{
    int first_error = 0;
    auto make_one = [&first_error](const std::string& directory) {
        if (mkdir_long_path(directory.c_str(), 0777) == 0)
            return;
        int error = errno;
        // Whatever mkdir says about a directory that is already there (EEXIST,
        // or EROFS on some file systems), it is no failure; a file or a
        // dangling link in its place is.
        struct stat status;
        if (stat_long_path(directory.c_str(), &status, true) == 0 && S_ISDIR(status.st_mode))
            return;
        if (first_error == 0)
            first_error = error;
    };
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/')
            make_one(path.substr(0, i));
    }
    make_one(path);
    if (first_error != 0) {
        // The first failure is the cause; later levels fail because of it.
        errno = first_error;
        return -1;
    }
    return 0;
}

int extract_archive(const char* archive_path, const char* destination, OverwritePolicy policy,
                    bool extract, const EntryFilter& filter)
{
    ExtractRun run;
    uint32_t entry_count = 0;
    int status = open_archive(archive_path, &run.archive, &entry_count, &run.file_size);
    if (status != 0)
        return status;
    // An empty destination is taken as the current directory: joined as it
    // is, it would turn every stored path into an absolute one.
    run.destination = destination != nullptr && destination[0] != '\0' ? destination : ".";
    run.policy = policy;
    run.extract = extract;

    uint64_t selected = 0;
    while (handle_entry(run, filter, &selected) == Next::entry) {
    }
    if (selected == 0)
        report_no_match(filter);
    if (run.trailing_bytes) {
        std::fprintf(stderr, "%s: %s has trailing bytes after the end marker\n", program_name,
                     printable(archive_path).c_str());
        raise_exit_code(run, 3);
    }
    std::fclose(run.archive);
    return run.exit_code;
}
