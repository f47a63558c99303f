// Per-run records built by the option scan and handed to the modes.
#pragma once

#include "bch/bch_catalogue.h"

enum class RunMode { none, compress, decompress, list, test, append, inspect, tree };

enum class OverwritePolicy { ask, force, no_clobber };

struct EncodeSettings {
    int level = 6;                          // 0..9, 0 stores
    int rs_level = 2;                       // 0..4
    int bch_t = 8;                          // 0, 1, 2, 4, 8, 16 or 32
    const BchPoly* pinned_poly = nullptr;   // overrides bch_t when set
};
