// What the entry encoder is asked for: compression level, Reed-Solomon
// level and the BCH choice. Filled by the option scan, read by creation,
// append and the encoder.
#pragma once

#include "bch/bch_catalogue.h"

struct EncodeSettings {
    int level = 6;                          // 0..9, 0 stores
    int rs_level = 2;                       // 0..4
    int bch_t = 8;                          // 0, 1, 2, 4, 8, 16 or 32
    const BchPoly* pinned_poly = nullptr;   // overrides bch_t when set
};
