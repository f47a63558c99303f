// What the entry decoder needs from an entry header.
#pragma once

#include "archive/format.h"
#include "codec/entry_codec.h"

// The header's coding fields, and its orig_size as the longest content to
// accept. sha256 points into the record, which must outlive the result.
EntryCodingParams coding_params_of(const EntryRecord& entry);
