/*
 * Takes the archive lock through lock_file and, with the exclusive lock held, lets
 * recover_interrupted_append act on a leftover rollback record. A reader that finds a record
 * trades its shared lock for an exclusive one and back. The return value speaks only for the
 * locking; how the recovery went is left in *outcome, whose fields recovery_message turns into
 * text.
 */
#include "archive/archive_lock.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/printable.h"

int lock_archive(const char* path, LockKind kind, bool recover, FileLock* lock,
                 const std::function<void()>& on_wait, ArchiveLockOutcome* outcome)
{
    *outcome = ArchiveLockOutcome{};
    bool told = false;
    // The told flag is shared by the lock_file calls below, up to three for a reader.
    const std::function<void()> once = [&] {
        if (!told && on_wait) {
            told = true;
            on_wait();
        }
    };
    if (int error = lock_file(path, kind, lock, once); error != 0)
        return error;
    if (!recover || !rollback_record_exists(rollback_record_path(path)))
        return 0;
    if (kind == LockKind::exclusive) {
        outcome->recovery = recover_interrupted_append(path, &outcome->error);
        return 0;
    }
    if (access(path, W_OK) != 0) {
        outcome->recovery = Recovery::failed;
        outcome->error = errno;
        return 0;
    }
    // Nothing is held between this release and the next lock_file, so another process may deal
    // with the record first; recover_interrupted_append looks for it again and then reports
    // Recovery::none.
    lock->release();
    if (int error = lock_file(path, LockKind::exclusive, lock, once); error != 0)
        return error;
    outcome->recovery = recover_interrupted_append(path, &outcome->error);
    lock->release();
    return lock_file(path, LockKind::shared, lock, once);
}

std::string recovery_message(Recovery recovery, int error, const char* archive)
{
    const std::string name = printable(archive);
    switch (recovery) {
    case Recovery::none:
        return "";
    case Recovery::undone:
        return "undid an interrupted append to " + name + " (the archive is as it was before it)";
    case Recovery::completed:
        return "completed an interrupted append to " + name + " (all of it had been written)";
    case Recovery::stale:
        return "removed a stale rollback record of " + name + " (the archive was not touched)";
    case Recovery::failed:
        break;
    }
    return "cannot undo an interrupted append to " + name + ": " + std::strerror(error) +
           " (it may read as damaged until a writer can)";
}
