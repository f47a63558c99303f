/*
 * Builds the new archive in a temporary file beside the target and renames it over the target only
 * at commit. Opening writes an archive header with a zero count, entries are appended in call
 * order, and commit adds the end marker before going back to fill in the count. A non-empty
 * temp_path means a temporary still has to be removed, which the destructor does if nothing else
 * has.
 */
#include "rescue/salvage_output.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

// stdio does not always set errno (a short fwrite on a full buffer may not).
int last_error()
{
    // Callers clear errno before their stdio calls, so a stale value is not reported; EIO keeps a
    // failure from reading as 0.
    return errno != 0 ? errno : EIO;
}

}  // namespace

SalvageOutput::~SalvageOutput()
{
    output_discard(this);
}

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For "/a" the part before the slash is empty, so the root is named explicitly.
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool output_open(const char* path, SalvageOutput* output, int* error)
{
    output_discard(output);
    output->path = path;
    // The same directory means the same file system, which rename needs.
    std::string pattern = directory_of(path) + "/.ulvar-rescue-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());  // O_EXCL, mode 0600
    if (fd < 0) {
        *error = errno;
        return false;
    }
    output->temp_path = name.data();
    std::FILE* stream = fdopen(fd, "w+b");
    if (stream == nullptr) {
        *error = errno;
        close(fd);
        output_discard(output);
        return false;
    }
    output->stream = FileHandle(stream);
    output->entries = 0;
    errno = 0;
    if (!write_archive_header(stream, 0)) {
        *error = last_error();
        output_discard(output);
        return false;
    }
    return true;
}

bool output_add(SalvageOutput* output, const EntryRecord& record, const uint8_t* stored, int* error)
{
    std::FILE* stream = output->stream.get();
    errno = 0;
    // A failure may leave part of an entry in the stream, uncounted.
    if (write_entry_header(stream, record) != 0 ||
        std::fwrite(stored, 1, record.stored_size, stream) != record.stored_size) {
        *error = last_error();
        return false;
    }
    ++output->entries;
    return true;
}

bool output_commit(SalvageOutput* output, int* error)
{
    std::FILE* stream = output->stream.get();
    errno = 0;
    // fflush must precede fsync, which forces out only what has left the stdio buffer.
    bool ok = write_end_marker(stream) && std::fseek(stream, 0, SEEK_SET) == 0 &&
              write_archive_header(stream, output->entries) && std::fflush(stream) == 0 &&
              fsync(fileno(stream)) == 0;
    if (ok) {
        // umask can be read only by setting it; 022 turns mkstemp's 0600 into 0644.
        const mode_t mask = umask(0);
        umask(mask);
        ok = fchmod(fileno(stream), 0666 & ~mask) == 0;
    }
    if (!ok)
        *error = last_error();
    if (output->stream.close() != 0 && ok) {
        ok = false;
        *error = last_error();
    }
    if (ok && std::rename(output->temp_path.c_str(), output->path.c_str()) != 0) {
        ok = false;
        *error = errno;
    }
    if (!ok) {
        output_discard(output);
        return false;
    }
    // The temporary's name is gone after the rename, so the destructor has nothing to unlink.
    output->temp_path.clear();
    return true;
}

void output_discard(SalvageOutput* output)
{
    output->stream.close();
    if (!output->temp_path.empty())
        unlink(output->temp_path.c_str());
    output->temp_path.clear();
}
