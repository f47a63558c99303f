// The clean archive salvage writes: a temporary file beside OUTPUT, renamed
// into place only once complete and on stable storage, so OUTPUT either
// stays as it was or holds the whole new archive. The entry count in the
// archive header is written last, when it is known.
#pragma once

#include <cstdint>
#include <string>

#include "archive/format.h"
#include "rescue/rescue_file.h"

struct SalvageOutput {
    std::string path;   // OUTPUT
    TempOutput file;    // removed unless committed
    uint64_t end = 0;   // bytes written so far
    uint32_t entries = 0;
};

// Creates the temporary (with the permissions a new file gets: 0666 less
// the umask) and writes a provisional archive header. false with *problem.
bool output_open(const char* path, SalvageOutput* output, std::string* problem);

// Appends one entry: the header written from record, its path, then the
// stored bytes. false with *problem on a failed write.
bool output_add(SalvageOutput* output, const EntryRecord& record, const uint8_t* stored,
                std::string* problem);

// Writes the end marker and the final entry count, forces the file to
// stable storage and renames it to OUTPUT. false with *problem; the
// temporary is then removed.
bool output_commit(SalvageOutput* output, std::string* problem);
