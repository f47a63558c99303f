/*
 * Wraps lock_archive so that its waiting callback and its recovery outcome both come out on stderr
 * under the program name.
 */
#include "cli/run_lock.h"

#include <cstdio>

#include "archive/archive_lock.h"
#include "util/alloc.h"
#include "util/printable.h"

int lock_for_run(const char* archive, LockKind kind, bool recover, FileLock* lock)
{
    ArchiveLockOutcome outcome;
    const int error = lock_archive(
        archive, kind, recover, lock,
        [&] { std::fprintf(stderr, LOCK_WAIT_MESSAGE, program_name, printable(archive).c_str()); },
        &outcome);
    // Tested whatever error holds, so a recovery is reported even when the call returns an error.
    if (outcome.recovery != Recovery::none)
        std::fprintf(stderr, "%s: %s\n", program_name,
                     recovery_message(outcome.recovery, outcome.error, archive).c_str());
    return error;
}
