// What the entry encoder is asked for: compression level, Reed-Solomon
// level and the BCH choice. Filled by the option scan, read by creation,
// append and the encoder.
#pragma once

#include <cstdint>

#include "bch/bch_catalogue.h"

struct EncodeSettings {
    int level = 6;                          // 0..9, 0 stores
    int rs_level = 2;                       // 0..4
    int bch_t = 8;                          // 0, 1, 2, 4, 8, 16 or 32
    const BchPoly* pinned_poly = nullptr;   // overrides bch_t when set
    // Told the content bytes of a file encoded as a stream as they are
    // compressed, from the threads compressing its members (so it must be
    // thread-safe), for a progress display; null: not told. The output does
    // not depend on it.
    void (*compress_progress)(uint64_t bytes) = nullptr;
};
