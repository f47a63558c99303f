// The overwrite decision shared by creation and extraction.
#include <sys/stat.h>

#include "fs/create.h"
#include "util/open_file.h"

Overwrite confirm_overwrite(const char* path, OverwritePolicy policy, const FsReporter& reporter)
{
    // Force is settled before the stat, so it tells no event and asks nothing.
    if (policy == OverwritePolicy::force)
        return Overwrite::proceed;
    struct stat status;
    // Any stat failure, not only a missing file, counts as nothing to overwrite.
    if (stat_long_path(path, &status, true) != 0)
        return Overwrite::proceed;
    if (policy == OverwritePolicy::no_clobber) {
        fs_tell(reporter, FsEvent::exists_kept, path);
        return Overwrite::skip;
    }
    // Only the ask policy gets here.
    return reporter.ask(reporter.context, path);
}
