// Decoding independent pieces of one payload on the thread pool, with one
// verdict and one count of corrections for the whole.
//
// The payload decodes only if every piece does: once a piece fails, pieces
// not yet started are skipped (their output is never looked at). The pieces'
// corrections add up in 64 bits and are reported saturated at INT32_MAX, so
// a huge payload with many repairs never shows a wrapped count. Which pieces
// run, and in what order, never changes a successful result.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/thread_pool.h"

// A count of corrections as callers report it: sum, or INT32_MAX above that.
inline int32_t saturated_corrections(int64_t sum)
{
    return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

// What the pieces of one payload add into from any thread.
struct CorrectionTally {
    std::atomic<bool> failed{false};
    std::atomic<int64_t> sum{0};

    // One piece's result: its corrections (>= 0), or < 0 when it failed.
    void add(int64_t count)
    {
        if (count < 0)
            failed = true;
        else
            sum += count;
    }
    int32_t total() const { return saturated_corrections(sum.load()); }
};

// Runs decode_piece(i) for every piece i in [0, pieces); decode_piece returns
// the corrections it made, or a negative value when the piece is beyond
// repair. 0 with the saturated sum in *corrected (when not null); -1 when
// any piece failed, *corrected untouched.
template <typename DecodePiece>
int decode_pieces(uint64_t pieces, const DecodePiece& decode_piece, int32_t* corrected)
{
    CorrectionTally tally;
    parallel_for(pieces, [&](uint64_t i) {
        if (!tally.failed)
            tally.add(decode_piece(i));
    });
    if (tally.failed)
        return -1;
    if (corrected != nullptr)
        *corrected = tally.total();
    return 0;
}
