// The rollback record of an in-place append: what undoes the append, kept
// on stable storage beside the archive while the archive is being changed,
// so that a kill or a power cut at any instant leaves an archive that the
// next writer can put back to the old one (or find already complete).
//
// The record is the file ".<name>.rollback" in the directory of the
// archive's own file (symbolic links followed), <name> being that file's
// name. 78 bytes, little-endian:
//
//   offset size  field
//        0    8  magic "ULVRBACK"
//        8    8  device of the archive file (st_dev)
//       16    8  inode of the archive file (st_ino)
//       24    8  length of the archive before the append
//       32   16  archive header before the append
//       48    2  the two bytes before the old length (the old end marker)
//       50    8  length of the archive once the append is complete
//       58   16  archive header once the append is complete
//       74    4  CRC-32 of bytes 0..73
//
// A record whose size, magic or CRC is wrong is torn: it was never synced
// whole, and the writer touches the archive only after the record is
// synced, so the archive is still the old one. A record naming another file
// (device and inode differ: the archive was replaced since) is stale. Both
// are removed without touching the archive.
//
// Nothing here prints; functions give 0 or an errno value.
#pragma once

#include <cstdint>
#include <string>

#include "archive/format.h"

constexpr std::size_t ROLLBACK_RECORD_SIZE = 78;

struct RollbackRecord {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t old_length = 0;
    uint8_t old_header[ARCHIVE_HEADER_SIZE] = {};
    uint8_t old_end_marker[2] = {};
    uint64_t new_length = 0;
    uint8_t new_header[ARCHIVE_HEADER_SIZE] = {};
};

// The record's path for the archive at archive_path (as typed); when the
// archive's own file cannot be resolved, the path as typed stands for it.
std::string rollback_record_path(const char* archive_path);

void encode_rollback_record(const RollbackRecord& record, uint8_t out[ROLLBACK_RECORD_SIZE]);
// false when the bytes are not a whole record (torn).
bool decode_rollback_record(const uint8_t* bytes, std::size_t count, RollbackRecord* record);

// Creates (or replaces) the record at path owner-only, writes it, and syncs
// the file and its directory: on return 0 it survives a power cut.
int write_rollback_record(const std::string& path, const RollbackRecord& record);

// Removes the record and syncs its directory; a record already gone is no
// error.
int remove_rollback_record(const std::string& path);

bool rollback_record_exists(const std::string& path);

// What the writer that found a record did with it.
enum class Recovery {
    none,       // no record
    undone,     // the archive was put back as it was before the append
    completed,  // the append had reached its end: only the record was removed
    stale,      // a torn or foreign record was removed; the archive untouched
    failed,     // a record is there but could not be acted on (*error says why)
};

// Acts on the record of the archive at archive_path, if any. The caller
// holds the exclusive lock, so no live writer owns the record. The archive
// is opened for update here.
Recovery recover_interrupted_append(const char* archive_path, int* error);
