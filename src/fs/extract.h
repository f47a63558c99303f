// Extraction (-d) and test (-t) of an archive, entry by entry.
#pragma once

#include <string>

#include "archive/format.h"
#include "cli/entry_filter.h"
#include "cli/settings.h"
#include "codec/entry_codec.h"
#include "fs/paths.h"  // parent_directory

// Exit status 0, 2 or 3 (3 outranks 2). destination may be null (".").
int extract_archive(const char* archive_path, const char* destination, OverwritePolicy policy,
                    bool extract, const EntryFilter& filter);

// Creates every directory along path; 0, or -1 when some level failed.
int make_directories(const std::string& path);

// What decode_entry needs from an entry header: the header's coding fields,
// and its orig_size as the longest content to accept. sha256 points into the
// record, which must outlive the result.
EntryCodingParams coding_params_of(const EntryRecord& entry);
