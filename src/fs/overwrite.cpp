// The overwrite decision shared by creation and extraction.
#include <sys/stat.h>

#include <cstdio>

#include "fs/create.h"
#include "util/alloc.h"
#include "util/open_file.h"
#include "util/printable.h"

bool confirm_overwrite(const char* path, OverwritePolicy policy)
{
    if (policy == OverwritePolicy::force)
        return true;
    struct stat status;
    if (stat_long_path(path, &status, true) != 0)
        return true;
    const std::string shown = printable(path);
    if (policy == OverwritePolicy::no_clobber) {
        std::fprintf(stderr, "%s: %s exists, skipping (--no-clobber)\n", program_name, shown.c_str());
        return false;
    }
    std::fprintf(stderr, "%s: %s exists. Overwrite? [y/N] ", program_name, shown.c_str());
    std::fflush(stderr);
    // The whole line is read, however long, so that the rest of a long
    // answer is never taken as the answer to the next question.
    int first = std::getc(stdin);
    if (first == EOF)
        return false;
    for (int c = first; c != '\n' && c != EOF;)
        c = std::getc(stdin);
    return first == 'y' || first == 'Y';
}
