// Archive creation (-c) and the entry writer shared with append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec/encode_settings.h"
#include "fs/overwrite_policy.h"
#include "fs/input_list.h"

// Exit status 0, 1 or 2. output_name may be null (derived from the input).
// Refuses (status 1) an output that is the single input, by absolute path or
// by device and inode; asks before replacing an existing archive; removes a
// half-written archive when an entry or the end marker cannot be written.
int create_archive(const char* const* inputs, std::size_t input_count, const char* output_name,
                   const EncodeSettings& settings, OverwritePolicy policy);

// Writes one entry per item, printing a report line for each. 0 with the
// totals of orig_size and stored_size over the file entries, or -1.
int write_entries(std::FILE* out, const InputList& list, const EncodeSettings& settings,
                  uint64_t* total_orig, uint64_t* total_stored);

// Whole file into a malloc block (free with std::free; never null on
// success, even for an empty file), read in 64 KiB pieces. 0 or -1.
int read_whole_file(const char* path, uint8_t** data, uint64_t* length);

// True to proceed, false to skip (prints what the policy requires).
bool confirm_overwrite(const char* path, OverwritePolicy policy);
