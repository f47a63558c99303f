/*
 * Creates a uniquely named file next to a target path and ties its deletion to a TempFile, until a
 * caller sets kept.
 */
#include "cli/temp_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fs/extract.h"
#include "util/alloc.h"

void TempFile::discard()
{
    stream.close();
    // An empty name means nothing is owned, so a repeated discard unlinks nothing.
    if (!name.empty() && !kept)
        unlink(name.c_str());
    name.clear();
}

bool create_temp_beside(const char* path, TempFile* temp)
{
    std::string pattern = parent_directory(path) + "/.orvane-tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp creates the file with O_EXCL and mode 0600.
    int fd = mkstemp(name.data());
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot create temp file %s: %s\n", program_name, name.data(),
                     std::strerror(errno));
        return false;
    }
    std::FILE* stream = fdopen(fd, "w+b");
    if (stream == nullptr) {
        close(fd);
        unlink(name.data());
        return false;
    }
    // Reached only once the new stream is open, so a failed call leaves temp's earlier file alone.
    temp->discard();
    temp->name = name.data();
    temp->stream = FileHandle(stream);
    temp->kept = false;
    return true;
}
