// The header-only views of an archive: list (-l), inspect (-i), tree (-tr).
// Each returns the exit status 0, 2 or 3.
#pragma once

#include <cstdint>
#include <string>

#include "archive/format.h"
#include "archive/entry_filter.h"
#include "util/format_size.h"

int list_archive(const char* archive_path, const EntryFilter& filter);
int inspect_archive(const char* archive_path, const EntryFilter& filter);
int print_archive_tree(const char* archive_path, const EntryFilter& filter);

std::string format_mtime_utc(int64_t mtime);
std::string format_permissions(bool is_dir, uint32_t mode);
std::string format_ecc(const EntryRecord& record);
