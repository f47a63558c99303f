// Placeholder until this mode is built: it fails with an I/O status and says so.
#include <cstdio>

#include "util/alloc.h"
#include "cli/views.h"

static int not_available(const char* option)
{
    std::fprintf(stderr, "%s: %s is not available in this build\n", program_name, option);
    return 2;
}

int list_archive(const char*, const EntryFilter&) { return not_available("-l"); }
int inspect_archive(const char*, const EntryFilter&) { return not_available("-i"); }
int print_archive_tree(const char*, const EntryFilter&) { return not_available("-tr"); }
std::string format_size(uint64_t bytes) { return std::to_string(bytes) + " B"; }
