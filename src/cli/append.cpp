// Placeholder until this mode is built: it fails with an I/O status and says so.
#include <cstdio>

#include "util/alloc.h"
#include "cli/append.h"

int append_to_archive(const char*, const char* const*, std::size_t, const EncodeSettings&)
{
    std::fprintf(stderr, "%s: -a is not available in this build\n", program_name);
    return 2;
}
