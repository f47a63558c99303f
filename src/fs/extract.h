// Extraction (-d) and test (-t) of an archive, entry by entry.
#pragma once

#include <string>

#include "archive/entry_coding.h"
#include "archive/format.h"
#include "archive/entry_filter.h"
#include "fs/fs_report.h"
#include "fs/overwrite_policy.h"
#include "codec/entry_codec.h"
#include "fs/paths.h"  // parent_directory

// Extracts (extract set) or tests every entry the filter selects. Every
// verdict, warning and failure is told to the reporter (fs/fs_report.h) at
// its place in archive order; what the run comes to is for the command
// line to judge from them. destination may be null (".").
void extract_archive(const char* archive_path, const char* destination, OverwritePolicy policy,
                     bool extract, const EntryFilter& filter, const FsReporter& reporter);

// Creates every directory along path; 0, or -1 when some level failed.
int make_directories(const std::string& path);
