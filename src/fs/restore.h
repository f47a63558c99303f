// What extraction gives back beside a file's bytes: its holes, its stored
// modification time, and a directory's stored mode and time.
//
// Holes: write_sparse writes the bytes one run after another into a file
// that starts empty, except that every whole block of the file
// (st_blksize, aligned to the file's offsets) holding only zeros is
// skipped, so the file system leaves a hole there where it can (elsewhere
// it reads back as zeros all the same). end_sparse then sets the file's
// length to the end of the bytes given, which a trailing hole needs. The
// bytes read back are exactly the bytes written either way. The writer
// keeps the offsets itself (positional writes), so a small file costs its
// writes and one fstat, nothing more.
//
// Times and modes are set through the open file, never by a name that could
// meanwhile lead elsewhere. A directory gets its mode and time only once
// everything inside it has been written (writing into it would move its
// time, and its mode may forbid writing): restore_directory is called for
// the directories of a run in reverse order, after the last entry.
//
// Functions return 0 or an errno value, and print nothing.
#pragma once

#include <cstdint>
#include <string>

// An open file, empty when the first write_sparse call comes, and where
// its bytes have got to. To start again from nothing, truncate the file to
// 0 and set offset and end to 0.
struct SparseWriter {
    int fd = -1;
    uint64_t block = 0;   // 0 until the first write: taken from fstat then
    uint64_t offset = 0;  // where the next byte goes
    uint64_t end = 0;     // the file's length: the end of the last bytes written
};

int write_sparse(SparseWriter& writer, const uint8_t* data, uint64_t length);
int end_sparse(const SparseWriter& writer);

// Sets the file's modification time to mtime (seconds since 1970 UTC); the
// access time is left as it is.
int restore_mtime(int fd, int64_t mtime);

// The stored mode (low 12 bits, as stored) and time of one directory.
struct DirectoryAttributes {
    std::string path;
    uint32_t mode = 0;
    int64_t mtime = 0;
};

// Sets the mode, then the time, of the directory at attributes.path. A
// symbolic link there is left as it is, and what it leads to untouched.
// 0, or the errno value of the failed step with *failed_step "mode" or
// "time".
int restore_directory(const DirectoryAttributes& attributes, const char** failed_step);
