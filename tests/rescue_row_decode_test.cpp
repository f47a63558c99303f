// The row decoder's shared erasure solve against the decode of every
// codeword on its own: the same bytes and the same verdicts for every kind
// of damage, and whole rows restored where the damage is within reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/crc32.h"
#include "rescue/record/record_format.h"
#include "rescue/record/record_rows.h"
#include "rescue/record/row_decode.h"
#include "util/byte_order.h"

namespace {

// Builds random but valid rows, damages copies of them and decodes each damaged row twice, once
// with the parity matrix passed in and once with an empty one. Both decodes start from identical
// bytes, the same RowInput and the same remainder, so a difference in the result can only come
// from the route taken. The order matters: the RowInput is taken while the row is intact, the
// remainder after the damage. Sector contents, unsolved counts and suspect flags must agree in
// every case; a return to the intact bytes is demanded just for cases marked restored.
struct Row {
    RowInput input{};
    std::vector<uint8_t> remainder;  // m sectors
};

// Random data sectors, their checksums and the parity: a valid row.
void build_row(RowGroup* group, uint32_t row, std::mt19937_64& rng)
{
    // Works from the data outwards: the checksum entries are computed over finished data sectors,
    // and the parity comes last because the check sectors must already hold their final values.
    const RecordGeometry& g = *group->geometry;
    for (int l = 0; l < g.data_layers; ++l) {
        uint8_t* s = group->data_sector(l, row);
        // A sector that straddles the archive's end is filled with zeros from there on: with 100
        // bytes inside a 512-byte sector, bytes 100 to 511 are zero.
        const uint32_t inside = bytes_within(g, l, row, g.archive_length);
        for (uint32_t j = 0; j < g.sector; ++j)
            s[j] = j < inside ? static_cast<uint8_t>(rng()) : 0;
    }
    for (int q = 0; q < g.record_layers(); ++q)
        std::memset(group->record_sector(q, row), 0, g.sector);
    for (int l = 0; l < g.data_layers; ++l)
        put_le32(group->check_entry(l, row), crc32_compute(group->data_sector(l, row), g.sector));
    std::vector<uint8_t*> parity(g.parity_layers);
    for (int t = 0; t < g.parity_layers; ++t)
        parity[t] = group->record_sector(g.check_layers + t, row);
    row_parity(group, parity_matrix(g), row, 0, g.sector, parity.data());
}

RowInput intact_input(RowGroup* group, uint32_t row)
{
    // Needs the row undamaged: the frame checksums are taken from the sectors as they are now, and
    // they are what later exposes a damaged record sector.
    const RecordGeometry& g = *group->geometry;
    RowInput input{};
    for (int p = 0; p < g.codeword_length(); ++p) {
        input.present[p] = g.sector;
        if (p < g.data_layers) {
            // Just the data sectors wholly past the archive's end count as known; one that is
            // partly inside does not.
            input.known[p] = bytes_within(g, p, row, g.archive_length) == 0;
        } else {
            input.frame_verified[p] = true;
            input.frame_crc[p] = crc32_compute(group->sector(p, row), g.sector);
        }
    }
    return input;
}

std::vector<uint8_t> remainder_of(RowGroup* group, uint32_t row)
{
    const RecordGeometry& g = *group->geometry;
    std::vector<uint8_t> r(static_cast<std::size_t>(g.parity_layers) * g.sector);
    std::vector<uint8_t*> out(g.parity_layers);
    for (int t = 0; t < g.parity_layers; ++t) {
        out[t] = r.data() + static_cast<std::size_t>(t) * g.sector;
        // The buffers start out holding the stored parity, where build_row handed row_parity
        // zeroed sectors.
        std::memcpy(out[t], group->record_sector(g.check_layers + t, row), g.sector);
    }
    row_parity(group, parity_matrix(g), row, 0, g.sector, out.data());
    return r;
}

enum class Harm { zero, flip_bytes, hidden, zero_run };

struct Hit {
    Harm harm;
    int sectors;
};

// Damages `count` distinct sectors of the row (data sectors inside the
// archive, and record sectors). hidden changes a data sector and makes its
// stored checksum agree, so that only the checksum sector fails its check.
void harm_row(RowGroup* group, uint32_t row, const Hit& hit, std::mt19937_64& rng)
{
    // Sectors are distinct within one call only. A second hit on the same row shuffles afresh and
    // may strike a sector already harmed, so the sizes of a case's hits add up to an upper bound.
    const RecordGeometry& g = *group->geometry;
    std::vector<int> positions;
    for (int p = 0; p < g.codeword_length(); ++p)
        if (p >= g.data_layers || bytes_within(g, p, row, g.archive_length) == g.sector)
            positions.push_back(p);
    std::shuffle(positions.begin(), positions.end(), rng);
    int done = 0;
    for (int p : positions) {
        if (done == hit.sectors)
            break;
        uint8_t* s = group->sector(p, row);
        switch (hit.harm) {
        case Harm::zero: std::memset(s, 0, g.sector); break;
        case Harm::flip_bytes:
            // Each XOR value lies in 1 to 255, so every step changes its byte, though the draws
            // may fall on the same offset.
            for (int i = 0; i < 3; ++i)
                s[rng() % g.sector] ^= static_cast<uint8_t>(1 + rng() % 255);
            break;
        case Harm::hidden:
            // Leaves the switch and moves to the next position without counting, so record sectors
            // do not use up the requested number.
            if (p >= g.data_layers)
                continue;
            s[rng() % g.sector] ^= 0x40;
            put_le32(group->check_entry(p, row), crc32_compute(s, g.sector));
            break;
        case Harm::zero_run: {
            // For a 512-byte sector the start is 0 to 447, which keeps the 64 bytes inside; the
            // sector size must exceed 64.
            const uint32_t at = static_cast<uint32_t>(rng() % (g.sector - 64));
            std::memset(s + at, 0, 64);
            s[rng() % g.sector] ^= 0x11;
            break;
        }
        }
        ++done;
    }
}

struct Case {
    const char* name;
    std::vector<Hit> hits;
    bool restored;  // the row must come back whole
};

std::string describe(const RecordGeometry& g)
{
    return "k=" + std::to_string(g.data_layers) + " c=" + std::to_string(g.check_layers) +
           " m=" + std::to_string(g.parity_layers) + " S=" + std::to_string(g.sector);
}

TEST(RowDecode, SharedSolveGivesTheBytesOfTheDecodeByCodeword)
{
    const RecordGeometry geometries[] = {choose_geometry(300000, 512, 20), choose_geometry(90000, 512, 60),
                                         choose_geometry(2000000, 1024, 5)};
    for (const RecordGeometry& g : geometries) {
        ASSERT_GE(g.parity_layers, 4) << describe(g);
        const int m = g.parity_layers;
        // The sizes follow m. With m = 5, the mixed case harms at most 2 + 2 sectors, the suspects
        // case 8 and the last one 6, one more than the parity sectors.
        const std::vector<Case> cases = {
            {"zeroed, all the parity can fill", {{Harm::zero, m}}, true},
            {"zeroed, one", {{Harm::zero, 1}}, true},
            {"bytes flipped in a few", {{Harm::flip_bytes, std::max(1, m / 2)}}, true},
            {"zeroed and flipped", {{Harm::zero, m / 2}, {Harm::flip_bytes, m / 2}}, true},
            {"a change the checksums hide", {{Harm::hidden, 1}, {Harm::zero, 1}}, false},
            {"more suspects than parity", {{Harm::flip_bytes, m + 3}}, false},
            {"zero runs among flips", {{Harm::zero_run, m + 2}}, false},
            {"beyond reach", {{Harm::zero, m + 1}}, false},
        };
        // Seeded anew for each geometry, so a failure under one does not depend on the draws made
        // for another.
        std::mt19937_64 rng(91);
        RowGroup clean(g);
        const uint32_t rows = std::min<uint32_t>(clean.capacity, static_cast<uint32_t>(g.rows));
        clean.select(0, rows);
        for (const Case& c : cases) {
            for (uint32_t trial = 0; trial < 4; ++trial) {
                // Gives rows 3, 10, 17 and 24, wrapped when there are fewer: with 10 rows they are
                // 3, 0, 7 and 4.
                const uint32_t row = (trial * 7 + 3) % rows;
                build_row(&clean, row, rng);
                const RowInput input = intact_input(&clean, row);
                RowGroup shared = clean;
                for (const Hit& hit : c.hits)
                    harm_row(&shared, row, hit, rng);
                // Copied after the harm and before either decode, since decode_row repairs its
                // group in place.
                RowGroup alone = shared;
                std::vector<uint8_t> remainder = remainder_of(&shared, row);
                std::vector<uint8_t*> rem(m);
                for (int t = 0; t < m; ++t)
                    rem[t] = remainder.data() + static_cast<std::size_t>(t) * g.sector;
                RowResult by_shared{}, by_codeword{};
                decode_row(&shared, row, input, rem.data(), parity_matrix(g), &by_shared);
                decode_row(&alone, row, input, rem.data(), {}, &by_codeword);
                const std::string where = describe(g) + " " + c.name + " trial " + std::to_string(trial);
                // Compares the whole group, so the two routes must also agree on the bytes they
                // leave in a row they could not solve.
                ASSERT_EQ(shared.data, alone.data) << where;
                ASSERT_EQ(shared.frames, alone.frames) << where;
                ASSERT_EQ(by_shared.unsolved_codewords, by_codeword.unsolved_codewords) << where;
                for (int p = 0; p < g.codeword_length(); ++p)
                    ASSERT_EQ(by_shared.suspect[p], by_codeword.suspect[p]) << where << " position " << p;
                // A case not marked restored may still come back whole; it only has to end the
                // same way on both routes.
                if (c.restored) {
                    EXPECT_EQ(by_shared.unsolved_codewords, 0u) << where;
                    EXPECT_EQ(shared.data, clean.data) << where;
                    EXPECT_EQ(shared.frames, clean.frames) << where;
                }
            }
        }
    }
}

}  // namespace
