// Creation (-c) as the command line runs it: the archive written by
// fs/create.h, its lines printed, its summary line and its exit status.
#pragma once

#include <cstddef>

#include "cli/fs_messages.h"
#include "cli/settings.h"
#include "fs/create.h"
#include "util/file_lock.h"

// The archive of the inputs under output_name (derived from the first input
// when null), or on standard output for "-" (every report line then goes to
// standard error). archive_lock as for create_archive. Exit status 0, 1 or
// 2.
int create_command(const char* const* inputs, std::size_t input_count, const char* output_name,
                   const EncodeSettings& settings, OverwritePolicy policy, FileLock* archive_lock);

// What a creation run that came to created (anything but appeared) means:
// the summary line when the archive was written, then the exit status,
// with run holding what the lines of the run called for. Written: 2 when
// an input was left out or changed while it was read, else 0; kept: 0, or
// 2 when the question got no answer; refused: 1; failed: 2.
int finish_create(Created created, const CreateSummary& summary, const RunStatus& run);
