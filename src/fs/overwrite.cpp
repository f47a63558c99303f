// The overwrite decision shared by creation and extraction.
#include <sys/stat.h>

#include <cstdio>

#include "fs/create.h"
#include "util/alloc.h"
#include "util/open_file.h"
#include "util/printable.h"

Overwrite confirm_overwrite(const char* path, OverwritePolicy policy)
{
    if (policy == OverwritePolicy::force)
        return Overwrite::proceed;
    struct stat status;
    if (stat_long_path(path, &status, true) != 0)
        return Overwrite::proceed;
    const std::string shown = printable(path);
    if (policy == OverwritePolicy::no_clobber) {
        std::fprintf(stderr, "%s: %s exists, skipping (--no-clobber)\n", program_name, shown.c_str());
        return Overwrite::skip;
    }
    std::fprintf(stderr, "%s: %s exists. Overwrite? [y/N] ", program_name, shown.c_str());
    std::fflush(stderr);
    // The whole line is read, however long, so that the rest of a long
    // answer is never taken as the answer to the next question.
    int first = std::getc(stdin);
    if (first == EOF) {
        // Nobody answered (no input, or it ended): no line feed was typed
        // to end the prompt, so end it here.
        std::clearerr(stdin);
        std::fprintf(stderr, "\n%s: no answer, %s kept (use -y to overwrite)\n", program_name,
                     shown.c_str());
        return Overwrite::no_answer;
    }
    for (int c = first; c != '\n' && c != EOF;)
        c = std::getc(stdin);
    return first == 'y' || first == 'Y' ? Overwrite::proceed : Overwrite::skip;
}
