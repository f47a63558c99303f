// One entry brought back exactly: its stored data decoded through the
// archive's own pipeline (Reed-Solomon, BCH, candidate search, CRC-16,
// decompression, SHA-256), and, only when the content has the stored
// SHA-256, the verified blob encoded again with the entry's own code
// parameters. The encoders are deterministic, so that gives back the stored
// bytes of the day the entry was made; nothing is recompressed.
//
// The entry is held whole in memory, as by the archive's decoder: the bytes
// read, the decoder's buffers, then the re-encoded bytes.
#pragma once

#include <cstdint>

#include "rescue/salvage_header.h"
#include "rescue/salvage_source.h"
#include "util/alloc.h"

enum class RestoreResult {
    restored,
    beyond_repair,    // no correction leads to content with the stored SHA-256
    size_mismatch,    // verified content whose length is not the header's orig_size
    sizes_disagree,   // the header's sizes do not fit its own coding parameters
    read_error,       // left in source->error
};

struct RestoredEntry {
    MallocPtr<uint8_t> stored;     // the stored data to write (stored_size bytes)
    uint64_t corrected_bytes = 0;  // of those, bytes that differ from the ones read
};

// entry must have passed check_header_* as an entry. A directory keeps the
// bytes it has (none, as written by the archiver) without decoding.
RestoreResult restore_entry(SalvageSource* source, const FoundEntry& entry, RestoredEntry* out);
