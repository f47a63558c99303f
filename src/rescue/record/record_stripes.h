// Records of stripes over the long code (version 3 of record_format.h):
// building their frames, and checking and repairing an archive with them.
//
// Protect reads the archive once, in order: data layers cM .. cM + M-1 (M
// the code's span) are one contiguous stretch of the archive and chunk c of
// every stripe's codeword, so each chunk is added into the stripes' parity
// sums as it is read (rs16_encode_chunk) and the archive is never held
// whole. Reading, checksums, hashing, encoding and writing the frames run
// as one pipeline on every thread, with no wait between the chunks
// (record_stripes_build.cpp). Memory: two chunks of layers (small chunks:
// up to 16 MiB of them) and the sums, about three times the parity.
//
// Repair erases, per stripe, every sector that fails its CRC-32 (data
// sectors against the checksum sectors, record sectors against their
// frames) or is missing, and restores them with the code when there are no
// more than the stripe's parity: directly from the parity's coefficients
// when few are lost (rs16_direct.h), else with the transforms. A stripe with
// more is first corrected column by column for errors and erasures
// (rs16_errors.h: the failing sectors the candidates, runs of zeros erased),
// which bit errors and bad bytes spread over every sector leave within
// reach; the erasures then take what is left. A restored data sector (or
// record sector) is kept only when it has its CRC-32; otherwise it is put
// back as found. The archive bytes are worked on in a mapping of the
// output copy (or a private one of the archive, when only checking), and
// the record's in a private mapping of the record, so little is held in
// memory besides the pages the kernel keeps: the frames the record file
// does not hold whole, and the sectors past the archive's end.
//
// Nothing here prints; the bytes built and restored are the same for every
// thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "rescue/record/record_format.h"
#include "rescue/record/record_locate.h"
#include "util/progress_reporter.h"

// Writes every frame of the record of header.geometry (stripes) from the
// archive's first archive_length bytes, and the archive hash into hash.
// false with errno in *error_number; *on_archive says which file failed
// (EIO also when the archive is shorter than the geometry says). The share
// of the data layers encoded goes to progress as a fraction.
bool build_stripe_frames(int archive_fd, const RecordHeader& header, int record_fd, uint8_t hash[32],
                         int* error_number, bool* on_archive, const ProgressReporter& progress);

// Counts the frames of a located record of stripes that do not check out,
// in bounded memory. false with errno.
bool count_stripe_frames(int record_fd, const LocatedRecord& located, uint64_t* damaged, int* error_number);

struct StripeCounts {
    uint64_t damaged = 0;           // data sectors that differ from the record, missing ones included
    uint64_t unrepaired = 0;        // of those, still damaged after the repair
    uint64_t unrepaired_bytes = 0;
    uint64_t matched = 0;           // data sectors that checked out as found
    uint64_t damaged_frames = 0;
};

enum class StripeFailure { none, archive, record, output };

struct StripeRepairInput {
    int archive_fd = -1;
    uint64_t archive_length = 0;  // as found
    int record_fd = -1;
    const LocatedRecord* located = nullptr;
    // The output: a copy of the archive's first min(found, recorded)
    // bytes, repaired in place (-1: only check). Its length is D S
    // afterwards; the caller cuts it to the recorded length.
    int output_fd = -1;
    // From hash_archive on the same bytes, when taken (may be empty): the
    // leaf digests and every data sector's CRC-32.
    const std::vector<uint8_t>* known_leaves = nullptr;
    const std::vector<uint32_t>* known_crcs = nullptr;
};

// Repairs what the stripes can and hashes the result into digest (the
// caller compares it with the recorded hash). false with errno and the
// file that failed.
bool repair_stripes(const StripeRepairInput& input, StripeCounts* counts, uint8_t digest[32], int* error_number,
                    StripeFailure* failed);
