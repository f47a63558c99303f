// Validating scan of a whole archive: every entry header checked, stored data
// skipped with seeks, the EndMarker required as the last two bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ArchiveIndexEntry {
    std::string path;
    uint64_t offset = 0;  // first byte of the entry header
    uint64_t length = 0;  // 82 + path length + stored_size
};

struct ArchiveIndex {
    std::vector<ArchiveIndexEntry> entries;
};

// 0 with the index and the EndMarker offset, or -1 with the problem in
// *problem, e.g. "a.ulvr is truncated or has a corrupt entry header"
// (nothing left in the index). Prints nothing.
int scan_archive(const char* path, ArchiveIndex* index, uint64_t* end_marker_offset, std::string* problem);
void free_archive_index(ArchiveIndex* index);

// The same checks without a word: whether path is a regular file holding a
// whole, valid archive.
bool archive_scans_whole(const char* path);
