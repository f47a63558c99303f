// The command line's reporter for input collection, creation and extraction
// (fs/fs_report.h): every event becomes its line, byte for byte, on
// standard output (the report of entries) or standard error (warnings and
// failures, after the program's name), and raises the exit status the line
// calls for. The overwrite question is asked here, on standard error, and
// answered from standard input.
#pragma once

#include "fs/fs_report.h"

// The exit status the lines told so far call for: the highest of 0, 1
// (usage), 2 (I/O, a question left unanswered) and 3 (damaged data).
struct RunStatus {
    int status = 0;
};

void raise_status(RunStatus* run, int status);

// A reporter that prints through stdio and raises run's status.
FsReporter fs_reporter(RunStatus* run);

// Says why the archive at path cannot be read (open_archive's outcome and
// errno value); the status: 3 when it is no ulvar archive, else 2.
int report_not_opened(ArchiveOpen opened, const char* path, int error);
