// The lock a command of this program holds on its archive for the whole
// run (archive/archive_lock.h), taken with the program's own messages: the
// one waiting line, and one line saying what was done with an append that a
// kill or a power cut interrupted.
#pragma once

#include "util/file_lock.h"

// 0, or lock_archive's errno value (ENOENT: no archive; any failure leaves
// the mode to report the archive as it would without locks).
int lock_for_run(const char* archive, LockKind kind, bool recover, FileLock* lock);
