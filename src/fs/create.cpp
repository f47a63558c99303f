// Placeholder until this mode is built: it fails with an I/O status and says so.
#include <cstdio>

#include "util/alloc.h"
#include "fs/create.h"

int create_archive(const char* const*, std::size_t, const char*, const EncodeSettings&, OverwritePolicy)
{
    std::fprintf(stderr, "%s: -c is not available in this build\n", program_name);
    return 2;
}
