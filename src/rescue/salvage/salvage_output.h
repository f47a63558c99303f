// The clean archive salvage writes: a temporary file beside OUTPUT, renamed
// into place only once complete and on stable storage, so OUTPUT either
// stays as it was or holds the whole new archive. The entry count in the
// archive header is written last, when it is known.
#pragma once

#include <cstdint>
#include <string>

#include "archive/format.h"
#include "util/rescue_file.h"

struct SalvageOutput {
    std::string path;   // OUTPUT
    PublishFile file;   // removed unless committed
    uint64_t end = 0;   // bytes written so far
    uint32_t entries = 0;
};

// Creates the temporary (util/publish.h; published with the permissions a
// new file gets: 0666 less the umask) and writes a provisional archive
// header. false with *problem.
bool output_open(const char* path, SalvageOutput* output, std::string* problem);

// Writes count stored bytes of the entry to be added next (record), at
// offset from the start of its stored data. Nothing counts as written until
// output_add; bytes of an entry never added are overwritten by the next
// one, or cut off at commit. false with *problem on a failed write.
bool output_write_stored(SalvageOutput* output, const EntryRecord& record, uint64_t offset,
                         const uint8_t* bytes, uint64_t count, std::string* problem);

// Adds the entry whose stored bytes (record.stored_size of them) have all
// been written: its header, written from record, and its path go in front of
// them. false with *problem on a failed write.
bool output_add(SalvageOutput* output, const EntryRecord& record, std::string* problem);

// Writes the end marker and the final entry count and publishes the file as
// OUTPUT, on stable storage. false with *problem; the temporary is then
// removed.
bool output_commit(SalvageOutput* output, std::string* problem);
