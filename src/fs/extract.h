// Extraction (-d) and test (-t) of an archive, entry by entry.
#pragma once

#include <string>

#include "archive/entry_coding.h"
#include "archive/format.h"
#include "archive/entry_filter.h"
#include "fs/overwrite_policy.h"
#include "codec/entry_codec.h"
#include "fs/paths.h"  // parent_directory

// Exit status 0, 2 or 3 (3 outranks 2). destination may be null (".").
int extract_archive(const char* archive_path, const char* destination, OverwritePolicy policy,
                    bool extract, const EntryFilter& filter);

// open_archive for a command that reads the archive (extraction, test, the
// views): 0, or the command's exit status after printing why: 2 when the
// archive cannot be read, 3 when it is no ulvar archive.
int open_archive_for_command(const char* path, FileHandle* stream, uint32_t* entry_count, uint64_t* file_size);

// Creates every directory along path; 0, or -1 when some level failed.
int make_directories(const std::string& path);
