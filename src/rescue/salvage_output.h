// The clean archive salvage writes: a temporary file beside OUTPUT, renamed
// into place only once complete and on stable storage, so OUTPUT either
// stays as it was or holds the whole new archive. The entry count in the
// archive header is written last, when it is known.
#pragma once

#include <cstdint>
#include <string>

#include "archive/format.h"
#include "util/file_handle.h"

struct SalvageOutput {
    std::string path;        // OUTPUT
    std::string temp_path;   // the temporary beside it; empty once renamed or removed
    FileHandle stream;
    uint32_t entries = 0;

    SalvageOutput() = default;
    SalvageOutput(const SalvageOutput&) = delete;
    SalvageOutput& operator=(const SalvageOutput&) = delete;
    ~SalvageOutput();  // removes the temporary unless it was renamed
};

// Creates the temporary (owner-only until committed) and writes a
// provisional archive header. false with *error set on failure.
bool output_open(const char* path, SalvageOutput* output, int* error);

// Appends one entry: the header written from record, its path, then the
// stored bytes. false with *error set on a failed write.
bool output_add(SalvageOutput* output, const EntryRecord& record, const uint8_t* stored,
                int* error);

// Writes the end marker and the final entry count, forces the file to
// stable storage, gives it the permissions a new file gets (0666 less the
// umask) and renames it to OUTPUT. false with *error set; the temporary is
// then removed.
bool output_commit(SalvageOutput* output, int* error);

// Removes the temporary; OUTPUT is left as it was.
void output_discard(SalvageOutput* output);

// The directory part of path ("." without a '/'), where the temporaries go.
std::string directory_of(const std::string& path);
