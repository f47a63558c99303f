// The ULVR archive format, version 1.
//
//   ArchiveHeader  16 bytes: "ULVR", version 1, reserved, u32 entry_count, reserved
//   entries        82-byte EntryHeader (CRC-32 over bytes 0..77), path, stored data
//   EndMarker      two zero bytes, the last two bytes of the file
//
// All integers are little-endian and are read and written byte by byte
// through get_le* / put_le* (util/byte_order.h). Nothing here prints:
// every operation returns a status and leaves the wording to its caller.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "util/file_handle.h"

constexpr int ARCHIVE_HEADER_SIZE = 16;
constexpr int ENTRY_HEADER_SIZE = 82;
constexpr int ARCHIVE_VERSION = 1;
constexpr uint32_t MAX_STORED_PATH = 65535;
constexpr uint8_t ENTRY_FLAG_DIR = 0x02;
constexpr uint8_t ENTRY_FLAG_BCH = 0x04;

// One entry header with its stored path, as held in memory.
struct EntryRecord {
    std::string path;
    uint8_t level = 0;
    uint8_t rs_level = 0;
    uint8_t flags = 0;
    uint8_t reserved = 0;
    uint64_t orig_size = 0;
    uint64_t stored_size = 0;
    uint64_t blob_size = 0;
    uint8_t sha256[32] = {};
    uint32_t mode = 0;
    int64_t mtime = 0;
    uint16_t bch_poly_id = 0;
    uint16_t crc16 = 0;
};

// The 16 bytes of an archive header with that count.
void encode_archive_header(uint32_t entry_count, uint8_t* header);
// Returns whether all 16 bytes were written.
bool write_archive_header(std::FILE* stream, uint32_t entry_count);
// Reads 16 bytes; false when short, the magic differs or the version is not 1.
bool read_archive_header(std::FILE* stream, uint32_t* entry_count);
// The same checks on 16 bytes in memory.
bool parse_archive_header(const uint8_t* header, uint32_t* entry_count);

// How an open_archive ended.
enum class ArchiveOpen {
    ok,
    unreadable,    // the file (or, for "-", standard input) cannot be read: *error
    size_unknown,  // the file reports no size
    not_archive,   // bad magic or version
};

// Opens an archive for reading and positions it after the header. Only a
// regular file is opened (never blocking on a FIFO): anything else is a
// failed open. The path "-" is standard input, read to its end in one pass
// into a temporary file first when it is not a regular file (a pipe), so
// that every reader meets the same bytes as from a file. *stream owns the
// open archive when ok, and is empty otherwise.
ArchiveOpen open_archive(const char* path, FileHandle* stream, uint32_t* entry_count, uint64_t* file_size,
                         int* error);

// The sentence for a failed open: "cannot open a.ulvr: No such file or
// directory", "cannot read the archive from standard input: <error>" or
// "a.ulvr is not an ulvar archive (bad magic/version)"; empty for
// size_unknown, which has no words of its own.
std::string archive_open_problem(ArchiveOpen outcome, const char* path, int error);

// The 82 header bytes for record (CRC-32 included); -1, nothing written,
// when the path is empty or longer than MAX_STORED_PATH.
int encode_entry_header(const EntryRecord& record, uint8_t* header);

// Header, then path bytes. -1 without writing when the path is longer than
// MAX_STORED_PATH or empty; -1 on a short write.
int write_entry_header(std::FILE* stream, const EntryRecord& record);

// 0: entry read, stream at its stored data. 1: EndMarker (2 bytes consumed).
// -1: short read, CRC-32 mismatch, field out of range, or a refused path.
int read_entry_header(std::FILE* stream, EntryRecord* record);

// The checks of read_entry_header on 82 bytes already in memory, the path
// excepted: 1 for an EndMarker (path_length 0, nothing else looked at), 0
// with the fields in *record (path empty) and *path_length when the CRC-32
// and the field ranges pass, -1 otherwise. *path_length is set in all cases.
int parse_entry_header(const uint8_t* header, EntryRecord* record, uint16_t* path_length);

// Returns whether both bytes were written.
bool write_end_marker(std::FILE* stream);

// The reader's path safety rules: false for a path that starts with '/',
// holds a ".." component, or holds a zero byte (which would reach the file
// system as a shorter path than the one checked).
bool stored_path_is_safe(std::string_view path);
