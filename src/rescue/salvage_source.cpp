#include "rescue/salvage_source.h"

#include <cerrno>

bool open_salvage_source(const char* path, SalvageSource* source, std::string* problem)
{
    if (exists_but_not_regular(path)) {
        *problem = std::string(path) + " is not a regular file";
        return false;
    }
    if (open_regular(path, &source->fd, &source->size, problem) != OpenOutcome::ok)
        return false;
    source->name = path;
    source->error = 0;
    return true;
}

bool read_source_at(const SalvageSource& source, uint64_t offset, uint8_t* out, uint64_t length, int* error)
{
    *error = 0;
    if (offset > source.size || length > source.size - offset)
        return false;
    const int64_t got = read_at(source.fd.get(), out, length, offset);
    if (got == static_cast<int64_t>(length))
        return true;
    // A file that shrank under us reads short: that is a failed read too.
    *error = got < 0 ? errno : EIO;
    return false;
}

bool read_source(SalvageSource* source, uint64_t offset, uint8_t* out, uint64_t length)
{
    int error = 0;
    if (read_source_at(*source, offset, out, length, &error))
        return true;
    if (source->error == 0)
        source->error = error;
    return false;
}

uint64_t bytes_at(const SalvageSource& source, uint64_t offset, uint64_t length)
{
    if (offset >= source.size)
        return 0;
    const uint64_t left = source.size - offset;
    return length < left ? length : left;
}
