// The overwrite decision shared by creation and extraction.
#include <sys/stat.h>

#include <cstdio>

#include "fs/create.h"
#include "util/alloc.h"

bool confirm_overwrite(const char* path, OverwritePolicy policy)
{
    if (policy == OverwritePolicy::force)
        return true;
    struct stat status;
    if (stat(path, &status) != 0)
        return true;
    if (policy == OverwritePolicy::no_clobber) {
        std::fprintf(stderr, "%s: %s exists, skipping (--no-clobber)\n", program_name, path);
        return false;
    }
    std::fprintf(stderr, "%s: %s exists. Overwrite? [y/N] ", program_name, path);
    std::fflush(stderr);
    char answer[64];
    if (std::fgets(answer, sizeof answer, stdin) == nullptr)
        return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}
