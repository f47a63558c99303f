// Placeholder until this mode is built: it fails with an I/O status and says so.
#include <cstdio>

#include "util/alloc.h"
#include "fs/extract.h"

int extract_archive(const char*, const char*, OverwritePolicy, bool extract, const EntryFilter&)
{
    std::fprintf(stderr, "%s: %s is not available in this build\n", program_name, extract ? "-d" : "-t");
    return 2;
}
