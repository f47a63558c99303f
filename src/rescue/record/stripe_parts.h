// What building a record of stripes (record_stripes_build.cpp) and checking
// or repairing an archive with one (record_stripes.cpp) must agree on: the
// code of a geometry, how a stripe's sectors are cut into slices for the
// threads, and the leaves of the archive hash over the stripes' sectors.
#pragma once

#include <algorithm>
#include <cstdint>

#include "codec/sha256.h"
#include "rescue/record/record_format.h"
#include "rescue/record/record_rows.h"
#include "rs/rs16_erasures.h"

// The code of every stripe: data and checksum sectors, then parity.
inline Rs16Code stripe_code(const RecordGeometry& g)
{
    Rs16Code code;
    rs16_code(static_cast<uint32_t>(g.data_layers + g.check_layers), static_cast<uint32_t>(g.parity_layers), &code);
    return code;
}

// Bytes of a sector each task of the code works on: a power of two at
// least `least` and at most the sector, halved until the stripes give at
// least `tasks` slices (or it reaches `least`). Each symbol position is
// coded on its own, so the slicing never changes a byte, only how the work
// spreads over the cores.
inline uint32_t slice_bytes(const RecordGeometry& g, uint32_t least = 512, uint64_t tasks = 16)
{
    uint32_t slice = g.sector;
    while (slice > least && g.rows * (g.sector / slice) < tasks)
        slice /= 2;
    return slice;
}

// The leaf (group gi, layer l) of the tree hash over the sectors given by
// `sector` (archive sector number -> its S bytes), clipped to the archive.
template <typename SectorAt>
void stripe_leaf(const RecordGeometry& g, uint64_t gi, int layer, SectorAt sector, uint8_t digest[32])
{
    Sha256Context context;
    sha256_init(&context);
    const uint64_t first = gi * g.leaf_rows;
    const uint64_t last = std::min<uint64_t>(first + g.leaf_rows, g.rows);
    for (uint64_t r = first; r < last; ++r) {
        const uint32_t inside = bytes_within(g, layer, r, g.archive_length);
        if (inside > 0)
            sha256_update(&context, sector(static_cast<uint64_t>(layer) * g.rows + r), inside);
        if (inside < g.sector)
            break;
    }
    sha256_final(&context, digest);
}
