// Writing the recovery record of an archive (protect, and repair when it
// replaces a damaged record): every group of rows is read, checksummed,
// hashed and encoded on all threads (thread_pool.h), and its frames are written
// at their slots. The bytes written depend only on the archive and the
// geometry, never on the number of threads. Both passes tell the share of
// the archive done so far to the reporter given (util/progress_reporter.h),
// as a fraction of the pass.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rescue/record/record_format.h"
#include "util/progress_reporter.h"

struct BuildFailure {
    bool on_archive = false;  // reading the archive failed (else writing the record)
    int error_number = 0;     // errno; EIO also when the archive shrank while being read
};

// Reads g.archive_length bytes from archive_fd and writes the whole record
// to record_fd: of version 2 with this structure section (record_structure.h),
// or of version 1 when it is empty; of version 3 (stripes, record_stripes.h)
// when g has stripes, which needs the section. true with *header filled in (its
// geometry counts the structure slots).
bool build_record(int archive_fd, const RecordGeometry& g, int record_fd,
                  RecordHeader* header, BuildFailure* failure,
                  std::span<const uint8_t> structure = {}, const ProgressReporter& progress = {});

// The archive hash of the first g.archive_length bytes of a file (shorter
// files hash as zero-filled) without building anything. When leaves is not
// null it receives every leaf digest, in the order the hash takes them;
// when sector_crcs is not null, the CRC-32 of every data sector (l, r) at
// l R + r. false with errno on a read error.
bool hash_archive(int archive_fd, uint64_t file_length, const RecordGeometry& g,
                  uint8_t digest[32], int* error_number, std::vector<uint8_t>* leaves = nullptr,
                  std::vector<uint32_t>* sector_crcs = nullptr, const ProgressReporter& progress = {});
