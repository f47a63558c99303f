// The lock a command holds on an archive for its whole run: exclusive for a
// command that changes it, shared for one that only reads it (see
// util/file_lock.h for the lock itself). Taking it is also where an append
// interrupted by a kill or a power cut is dealt with, before anything of
// the archive is read:
//
// - exclusive (recover true): a rollback record beside the archive is acted
//   on (recover_interrupted_append), so the command sees the old archive or
//   the completed new one;
// - exclusive, recover false: the record is left alone (a command that
//   replaces the whole archive removes it once the new one is in place);
// - shared: no live writer can hold the record while we share the lock, so
//   a record found is hot. When the archive can be opened for writing, the
//   lock is dropped, taken exclusive, the record acted on, and the shared
//   lock taken again; otherwise the archive is read as it is, and
//   Recovery::failed with EROFS or EACCES says why.
//
// on_wait is called at most once, after about a second of waiting, however
// many times the lock is taken here. Prints nothing. Returns 0, or the errno
// value of lock_file (ENOENT: no archive at path, nothing locked).
#pragma once

#include <functional>
#include <string>

#include "archive/rollback_journal.h"
#include "util/file_lock.h"

// What a command that must wait for a lock prints once (program name,
// archive path as typed).
constexpr const char* LOCK_WAIT_MESSAGE = "%s: waiting for %s (in use by another process)\n";

struct ArchiveLockOutcome {
    Recovery recovery = Recovery::none;
    int error = 0;  // with Recovery::failed
};

int lock_archive(const char* path, LockKind kind, bool recover, FileLock* lock,
                 const std::function<void()>& on_wait, ArchiveLockOutcome* outcome);

// The line's text for what a command did with an interrupted append, for
// "<program>: <text>\n"; archive is the path as typed. Empty for
// Recovery::none.
std::string recovery_message(Recovery recovery, int error, const char* archive);
