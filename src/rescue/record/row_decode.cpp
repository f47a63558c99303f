#include "rescue/record/row_decode.h"

#include <cstring>

#include "codec/crc32.h"
#include "rs/gf_region.h"
#include "rs/rs_erasures.h"
#include "util/byte_order.h"

namespace {

// Zeros in a run at least this long count as gone: damage that zeroes
// (unreadable sectors, holes, a wiped range) leaves long runs, while a
// byte that is zero by chance or by design rarely has many neighbours.
constexpr uint32_t ZERO_RUN = 16;
constexpr int MAX_PASSES = 6;

struct GoneMap {
    uint32_t sector = 0;
    std::vector<uint64_t> bits;  // position p, byte j at bit p * S + j

    bool gone(int p, uint32_t j) const
    {
        const uint64_t at = static_cast<uint64_t>(p) * sector + j;
        return (bits[at / 64] >> (at % 64)) & 1;
    }
    void mark(int p, uint32_t from, uint32_t to)
    {
        for (uint32_t j = from; j < to; ++j) {
            const uint64_t at = static_cast<uint64_t>(p) * sector + j;
            bits[at / 64] |= uint64_t{1} << (at % 64);
        }
    }
};

void map_gone(RowGroup* group, uint32_t row, const RowInput& input, GoneMap* map)
{
    const RecordGeometry& g = *group->geometry;
    const int n = g.codeword_length();
    map->sector = g.sector;
    map->bits.assign((static_cast<uint64_t>(n) * g.sector + 63) / 64, 0);
    for (int p = 0; p < n; ++p) {
        if (input.known[p])
            continue;
        const uint8_t* s = group->sector(p, row);
        const uint32_t present = input.present[p];
        map->mark(p, present, g.sector);
        uint32_t j = 0;
        while (j < present) {
            if (s[j] != 0) {
                ++j;
                continue;
            }
            uint32_t end = j;
            while (end < present && s[end] == 0)
                ++end;
            if (end - j >= ZERO_RUN)
                map->mark(p, j, end);
            j = end;
        }
    }
}

void take_suspects(RowGroup* group, uint32_t row, const RowInput& input, RowResult* result,
                   std::vector<int>* suspects)
{
    const int n = group->geometry->codeword_length();
    suspects->clear();
    for (int p = 0; p < n; ++p) {
        result->suspect[p] = !sector_checks(group, row, p, input);
        if (result->suspect[p])
            suspects->push_back(p);
    }
}

// Decodes one codeword with the given erasures; on success writes the
// changes back, provided they touch only suspect sectors.
bool try_column(RowGroup* group, uint32_t row, uint32_t column, const std::vector<int>& erasures,
                const RowResult& state)
{
    const RecordGeometry& g = *group->geometry;
    const int n = g.codeword_length();
    uint8_t word[RS_MAX_LENGTH];
    for (int p = 0; p < n; ++p)
        word[p] = group->sector(p, row)[column];
    uint8_t received[RS_MAX_LENGTH];
    std::memcpy(received, word, n);
    if (rs_decode_errors_erasures(word, n, g.parity_layers, erasures.data(),
                                  static_cast<int>(erasures.size())) < 0)
        return false;
    for (int p = 0; p < n; ++p)
        if (word[p] != received[p] && !state.suspect[p])
            return false;
    for (int p = 0; p < n; ++p)
        group->sector(p, row)[column] = word[p];
    return true;
}

// The first pass's erasure of every suspect sector, for all the row's
// unsolved codewords at once: the erasure positions are the same for all of
// them, so one solver (rs_erasure_solver) applied to the remainders gives
// every codeword's error values and tells which codewords have errors
// outside the suspects. The codewords it solves are exactly those the
// errors-and-erasures decode of each with the same erasures would solve,
// with the same bytes: a codeword valid after changes to suspect sectors
// alone is the unique one within reach. The others are left in `left`.
void solve_shared(RowGroup* group, uint32_t row, const std::vector<int>& erasures, const uint8_t* matrix,
                  uint8_t* const* remainder, const std::vector<uint32_t>& unsolved, std::vector<uint32_t>* left)
{
    const RecordGeometry& g = *group->geometry;
    const int m = g.parity_layers;
    const int f = static_cast<int>(erasures.size());
    std::vector<uint8_t> solve(static_cast<std::size_t>(m) * m);
    if (rs_erasure_solver(matrix, g.codeword_length(), m, erasures.data(), f, solve.data()) != 0) {
        *left = unsolved;
        return;
    }
    // Rows 0 .. f-1: the error values; rows f .. m-1: the checks.
    std::vector<uint8_t> sums(static_cast<std::size_t>(m) * g.sector, 0);
    uint8_t* outputs[RS_MAX_LENGTH];
    for (int u = 0; u < m; ++u)
        outputs[u] = sums.data() + static_cast<std::size_t>(u) * g.sector;
    gf_region_dot(outputs, m, remainder, m, solve.data(), g.sector);
    left->clear();
    for (uint32_t j : unsolved) {
        uint8_t check = 0;
        for (int u = f; u < m; ++u)
            check |= outputs[u][j];
        if (check != 0)
            left->push_back(j);
    }
    if (left->empty()) {
        for (int i = 0; i < f; ++i)
            gf_region_add(group->sector(erasures[i], row), outputs[i], g.sector);
        return;
    }
    std::size_t next = 0;
    for (uint32_t j : unsolved) {
        if (next < left->size() && (*left)[next] == j) {
            ++next;
            continue;
        }
        for (int i = 0; i < f; ++i)
            group->sector(erasures[i], row)[j] ^= outputs[i][j];
    }
}

}  // namespace

bool sector_checks(RowGroup* group, uint32_t row, int position, const RowInput& input)
{
    const RecordGeometry& g = *group->geometry;
    if (input.known[position])
        return true;
    const uint32_t crc = crc32_compute(group->sector(position, row), g.sector);
    if (position < g.data_layers)
        return crc == get_le32(group->check_entry(position, row));
    return input.frame_verified[position] && input.present[position] == g.sector &&
           crc == input.frame_crc[position];
}

void decode_row(RowGroup* group, uint32_t row, const RowInput& input, uint8_t* const* remainder,
                const std::vector<uint8_t>& matrix, RowResult* result)
{
    const RecordGeometry& g = *group->geometry;
    const int m = g.parity_layers;
    std::vector<uint32_t> unsolved;
    for (uint32_t j = 0; j < g.sector; ++j) {
        uint8_t any = 0;
        for (int t = 0; t < m; ++t)
            any |= remainder[t][j];
        if (any != 0)
            unsolved.push_back(j);
    }
    std::vector<int> suspects;
    take_suspects(group, row, input, result, &suspects);
    if (unsolved.empty()) {
        result->unsolved_codewords = 0;
        return;
    }
    GoneMap gone;
    map_gone(group, row, input, &gone);
    std::vector<int> erasures;
    for (int pass = 0; pass < MAX_PASSES && !unsolved.empty(); ++pass) {
        const std::size_t before = unsolved.size();
        // Codewords the shared solve leaves have errors outside the
        // suspects: erasing all suspects cannot solve them one by one
        // either, so only the second strategy is tried on them.
        bool all_erased_tried = false;
        if (pass == 0 && !matrix.empty() && static_cast<int>(suspects.size()) <= m) {
            std::vector<uint32_t> rest;
            solve_shared(group, row, suspects, matrix.data(), remainder, unsolved, &rest);
            unsolved.swap(rest);
            all_erased_tried = true;
        }
        std::vector<uint32_t> left;
        for (uint32_t j : unsolved) {
            if (!all_erased_tried && static_cast<int>(suspects.size()) <= m &&
                try_column(group, row, j, suspects, *result))
                continue;
            erasures.clear();
            for (int p : suspects)
                if (gone.gone(p, j))
                    erasures.push_back(p);
            if (static_cast<int>(erasures.size()) <= m && try_column(group, row, j, erasures, *result))
                continue;
            left.push_back(j);
        }
        const bool progress = left.size() < before;
        unsolved.swap(left);
        take_suspects(group, row, input, result, &suspects);
        if (!progress)
            break;
    }
    result->unsolved_codewords = static_cast<uint32_t>(unsolved.size());
}
