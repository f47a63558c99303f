// One entry brought back exactly: its stored data decoded through the
// archive's own streamed decoder (Reed-Solomon, BCH, candidate search,
// CRC-16, decompression, SHA-256), and, only when the content has the stored
// SHA-256, the verified blob encoded again with the entry's own code
// parameters. The encoders are deterministic, so that gives back the stored
// bytes of the day the entry was made; nothing is recompressed.
//
// restore_entry keeps memory bounded whatever the entry's size: the decoder
// and the encoder hold a few windows each, and the blob waits in a spool
// (memory up to a bound, then an unlinked temporary file) between the two.
// restore_entry_whole holds a small entry whole, for restores side by side.
#pragma once

#include <cstdint>
#include <string>

#include "rescue/salvage/salvage_header.h"
#include "rescue/salvage/salvage_output.h"
#include "rescue/salvage/salvage_source.h"
#include "util/progress_reporter.h"
#include "util/alloc.h"

enum class RestoreResult {
    restored,
    beyond_repair,    // no correction leads to content with the stored SHA-256
    size_mismatch,    // verified content whose length is not the header's orig_size
    sizes_disagree,   // the header's sizes do not fit its own coding parameters
    read_error,       // left in source->error
    write_error,      // the output could not take the stored bytes
};

struct RestoredEntry {
    uint64_t corrected_bytes = 0;  // stored bytes written that differ from the ones read
    std::string write_problem;     // with write_error
};

// The stored bytes of an entry restored whole in memory.
struct RestoredWhole {
    MallocPtr<uint8_t> stored;     // record.stored_size bytes
    uint64_t corrected_bytes = 0;
    int read_error = 0;            // with read_error: the errno
};

// What the first stored bytes of a file entry prove: they are read in
// order, a few blocks at first and more each step, only until they show
// that restore_entry must fail. Two things show it at once, whatever the
// rest holds: a Reed-Solomon block beyond repair (no correction is sought
// past one), and, without BCH (whose candidate search may change any
// codeword), a compressed blob that does not begin with an lzip member's
// magic. verdict is then the restore's own (beyond_repair, sizes_disagree);
// restored means only that nothing rules the entry out, and read_error is
// left in source->error.
struct EntryProbe {
    RestoreResult verdict = RestoreResult::restored;
    uint64_t examined = 0;  // stored bytes read
};
EntryProbe probe_entry(SalvageSource* source, const FoundEntry& entry);

// restore_entry for a file entry that decodes_whole, held whole
// in memory (the bytes read, the decoder's buffers, the rebuilt bytes), so
// that several can run at once on other threads: it changes nothing shared.
RestoreResult restore_entry_whole(const SalvageSource& source, const FoundEntry& entry, RestoredWhole* out);

// entry must have passed check_header_* as an entry. With output set, the
// stored bytes of a restored entry are written to it (output_write_stored)
// for the caller to add with its header (output_add); without, the entry is
// only judged. A directory keeps the bytes it has (none, as written by the
// archiver) without decoding. progress is told the offset up to which the
// entry's bytes have been read, as reached (pieces may finish out of order).
RestoreResult restore_entry(SalvageSource* source, const FoundEntry& entry, SalvageOutput* output,
                            RestoredEntry* out, const ProgressReporter& progress = {});
