// Errors-and-erasures decoding of the long code: the parity checks it rests
// on, checked on encoded codewords from the definition; every placement of
// one and two errors in a short code, exhaustively; many errors per column
// with erasures and wrong parity besides; and, beyond capacity, no column
// ever taken as corrected while wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "rs/gf65536.h"
#include "rs/rs16_erasures.h"
#include "rs/rs16_errors.h"
#include "rs16_codeword.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t symbol(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// Adds e to the symbol of column col of a piece.
void add_error(uint8_t* piece, std::size_t col, uint16_t e)
{
    piece[2 * col] ^= static_cast<uint8_t>(e);
    piece[2 * col + 1] ^= static_cast<uint8_t>(e >> 8);
}

uint16_t power(uint16_t x, uint32_t e)
{
    uint16_t v = 1;
    while (e-- > 0)
        v = gf16_mul(v, x);
    return v;
}

TEST(Rs16Errors, EveryCodewordPassesThePowerSumChecks)
{
    // sum over all n elements u of c_u u^j = 0 for j < M (0^0 = 1), and the
    // check at j = M is not: the checks are exactly those of degree < M.
    std::mt19937 rng(21);
    const std::pair<uint32_t, uint32_t> codes[] = {{5, 3}, {37, 10}, {9, 2}, {100, 64}, {300, 40}};
    for (auto [k, m] : codes) {
        Codeword w(k, m, 2, rng);
        const uint32_t span = w.code.span(), n = w.code.length();
        std::vector<uint16_t> value(n, 0);
        for (uint32_t t = 0; t < span; ++t)
            value[t] = symbol(&w.all_parity[2 * t]);
        for (uint32_t i = 0; i < k; ++i)
            value[span + i] = symbol(w.pieces.at[i]);
        for (uint32_t j = 0; j <= span; ++j) {
            uint16_t check = 0;
            for (uint32_t u = 0; u < n; ++u)
                check ^= gf16_mul(value[u], power(static_cast<uint16_t>(u), j));
            if (j < span)
                ASSERT_EQ(check, 0) << k << "+" << m << " j " << j;
            else
                EXPECT_NE(check, 0) << k << "+" << m;
        }
    }
}

std::vector<Rs16Piece> kinds_with(uint32_t total, const std::vector<uint32_t>& candidates,
                                  const std::vector<uint32_t>& erased = {})
{
    std::vector<Rs16Piece> kinds(total, Rs16Piece::trusted);
    for (uint32_t i : candidates)
        kinds[i] = Rs16Piece::candidate;
    for (uint32_t i : erased)
        kinds[i] = Rs16Piece::erased;
    return kinds;
}

TEST(Rs16Errors, EveryPlacementOfOneAndTwoErrorsIsCorrected)
{
    // 12 data and 14 parity pieces, one column: every piece but parity 0 a
    // candidate, every pair of them wrong (random nonzero values).
    std::mt19937 rng(22);
    const uint32_t k = 12, m = 14, total = k + m;
    Codeword w(k, m, 2, rng);
    const Bytes whole = w.pieces.bytes;
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < total; ++i)
        if (i != k)
            all.push_back(i);
    Rs16ErrorsPlan plan;
    ASSERT_TRUE(rs16_plan_errors(w.code, kinds_with(total, all).data(), &plan));
    for (uint32_t a = 0; a < total; ++a)
        for (uint32_t b = a; b < total; ++b) {
            if (a == k || b == k)
                continue;
            w.pieces.bytes = whole;
            for (uint32_t p : {a, b}) {
                add_error(w.pieces.at[p], 0, static_cast<uint16_t>(1 + rng() % 65535));
            }
            const bool changed = w.pieces.bytes != whole;
            Rs16ErrorsResult result;
            rs16_correct_errors(plan, w.pieces.at.data(), 2, {}, &result);
            ASSERT_EQ(w.pieces.bytes, whole) << a << " " << b;
            EXPECT_EQ(result.corrected, changed ? 1u : 0u);
            EXPECT_EQ(result.clean, changed ? 0u : 1u);
        }
}

struct ErrorCase {
    uint32_t k, m;
    uint32_t errors_per_column;  // at random candidates
    uint32_t erasures;           // data pieces, garbage in every column
    uint32_t wrong_parity;       // of the errors, how many land on parity
};

TEST(Rs16Errors, ManyErrorsPerColumnWithErasuresAreCorrected)
{
    std::mt19937 rng(23);
    const ErrorCase cases[] = {
        {200, 40, 15, 0, 0}, {200, 40, 10, 8, 3}, {1000, 120, 50, 0, 10}, {3000, 300, 100, 40, 20},
        {60000, 64, 27, 0, 0}, {5, 30, 3, 1, 2},
    };
    for (const ErrorCase& c : cases) {
        constexpr std::size_t BYTES = 64;
        Codeword w(c.k, c.m, BYTES, rng);
        const Bytes whole = w.pieces.bytes;
        const uint32_t total = c.k + c.m;
        // Candidates: a third of the data, and a few parity pieces.
        std::vector<uint32_t> candidates, erased, parity;
        for (uint32_t i = 0; i < c.k; ++i) {
            if (erased.size() < c.erasures && i % 7 == 3)
                erased.push_back(i);
            else if (i % 3 == 0 || c.k < 50)
                candidates.push_back(i);
        }
        for (uint32_t t = 1; t < c.m && parity.size() < c.wrong_parity + 2; t += 2)
            parity.push_back(c.k + t);
        candidates.insert(candidates.end(), parity.begin(), parity.end());
        ASSERT_EQ(erased.size(), c.erasures);
        for (uint32_t e : erased)
            for (std::size_t b = 0; b < BYTES; ++b)
                w.pieces.at[e][b] = static_cast<uint8_t>(rng());
        // Column j gets j * errors / columns errors: from none to the most.
        const std::size_t columns = BYTES / 2;
        for (std::size_t col = 0; col < columns; ++col) {
            const uint32_t count = static_cast<uint32_t>(col * c.errors_per_column / (columns - 1));
            std::vector<uint32_t> pool(candidates.begin(), candidates.end() - parity.size());
            std::shuffle(pool.begin(), pool.end(), rng);
            pool.resize(count - std::min(count, c.wrong_parity));
            for (uint32_t i = 0; i < std::min(count, c.wrong_parity); ++i)
                pool.push_back(parity[i]);
            for (uint32_t p : pool) {
                add_error(w.pieces.at[p], col, static_cast<uint16_t>(1 + rng() % 65535));
            }
        }
        Rs16ErrorsPlan plan;
        ASSERT_TRUE(rs16_plan_errors(w.code, kinds_with(total, candidates, erased).data(), &plan));
        // In two slices, with one plan.
        Rs16ErrorsResult result;
        std::vector<uint8_t*> half(total);
        for (uint32_t i = 0; i < total; ++i)
            half[i] = w.pieces.at[i] + BYTES / 2;
        rs16_correct_errors(plan, w.pieces.at.data(), BYTES / 2, {}, &result);
        rs16_correct_errors(plan, half.data(), BYTES / 2, {}, &result);
        EXPECT_EQ(result.failed, 0u) << c.k << "+" << c.m;
        EXPECT_EQ(w.pieces.bytes, whole) << c.k << "+" << c.m;
    }
}

TEST(Rs16Errors, RunsKnownWrongAreErasedInTheirColumnsOnly)
{
    // 20 pieces zeroed over the first half of the slice, 7 errors in every
    // column besides: 20 + 2 * 7 syndromes (and the margin) fit the 39, while
    // 27 errors could not. Without naming the runs the first half fails.
    std::mt19937 rng(25);
    const uint32_t k = 300, m = 40;
    constexpr std::size_t BYTES = 64;
    Codeword w(k, m, BYTES, rng);
    const Bytes whole = w.pieces.bytes;
    std::vector<uint32_t> candidates;
    for (uint32_t i = 0; i < k; ++i)
        candidates.push_back(i);
    for (uint32_t i = 0; i < 20; ++i)
        std::memset(w.pieces.at[10 * i + 5], 0, BYTES / 2);
    for (std::size_t col = 0; col < BYTES / 2; ++col) {
        std::vector<uint32_t> pool;
        for (uint32_t i = 0; i < k; ++i)
            if (i % 10 != 5)
                pool.push_back(i);
        std::shuffle(pool.begin(), pool.end(), rng);
        for (uint32_t i = 0; i < 7; ++i) {
            add_error(w.pieces.at[pool[i]], col, static_cast<uint16_t>(1 + rng() % 65535));
        }
    }
    const Bytes damaged = w.pieces.bytes;
    Rs16ErrorsPlan plan;
    ASSERT_TRUE(rs16_plan_errors(w.code, kinds_with(k + m, candidates).data(), &plan));
    std::vector<uint32_t> runs;
    for (uint32_t i = 0; i < 20; ++i)
        runs.push_back(10 * i + 5);  // candidate index = piece index here
    {
        Rs16ErrorsResult result;
        rs16_correct_errors(plan, w.pieces.at.data(), BYTES / 2, {}, &result);
        EXPECT_EQ(result.failed, BYTES / 4);
        EXPECT_EQ(w.pieces.bytes, damaged);
    }
    Rs16ErrorsResult result;
    std::vector<uint8_t*> half(k + m);
    for (uint32_t i = 0; i < k + m; ++i)
        half[i] = w.pieces.at[i] + BYTES / 2;
    rs16_correct_errors(plan, w.pieces.at.data(), BYTES / 2, runs, &result);
    rs16_correct_errors(plan, half.data(), BYTES / 2, {}, &result);
    EXPECT_EQ(result.failed, 0u);
    EXPECT_EQ(w.pieces.bytes, whole);
}

TEST(Rs16Errors, BeyondCapacityNoColumnIsMiscorrected)
{
    // Columns with more errors than the syndromes can place: each is left
    // as it was or, if ever taken as corrected, must be right. Counted over
    // many columns and codes.
    std::mt19937 rng(24);
    const std::pair<uint32_t, uint32_t> codes[] = {{100, 20}, {500, 40}, {2000, 64}};
    uint64_t failed = 0, miscorrected = 0, columns_tried = 0;
    for (auto [k, m] : codes) {
        constexpr std::size_t BYTES = 512;
        Codeword w(k, m, BYTES, rng);
        const Bytes whole = w.pieces.bytes;
        std::vector<uint32_t> candidates;
        for (uint32_t i = 0; i < k; ++i)
            candidates.push_back(i);
        for (uint32_t col = 0; col < BYTES / 2; ++col) {
            // From just over half the syndromes to far beyond.
            const uint32_t count = (m - 1) / 2 - 3 + col % (2 * m);
            std::vector<uint32_t> pool = candidates;
            std::shuffle(pool.begin(), pool.end(), rng);
            pool.resize(std::min<std::size_t>(count, pool.size()));
            for (uint32_t p : pool) {
                add_error(w.pieces.at[p], col, static_cast<uint16_t>(1 + rng() % 65535));
            }
        }
        const Bytes damaged = w.pieces.bytes;
        Rs16ErrorsPlan plan;
        ASSERT_TRUE(rs16_plan_errors(w.code, kinds_with(k + m, candidates).data(), &plan));
        Rs16ErrorsResult result;
        rs16_correct_errors(plan, w.pieces.at.data(), BYTES, {}, &result);
        failed += result.failed;
        columns_tried += BYTES / 2;
        for (uint32_t col = 0; col < BYTES / 2; ++col) {
            bool as_found = true, right = true;
            for (uint32_t p = 0; p < k + m; ++p)
                for (int b = 0; b < 2; ++b) {
                    const std::size_t at = p * BYTES + 2 * col + b;
                    as_found = as_found && w.pieces.bytes[at] == damaged[at];
                    right = right && w.pieces.bytes[at] == whole[at];
                }
            if (!as_found && !right)
                ++miscorrected;
        }
    }
    EXPECT_EQ(miscorrected, 0u);
    EXPECT_GT(failed, columns_tried / 2) << "most columns are beyond capacity";
}

TEST(Rs16Errors, TooManyErasuresLeaveNoRoom)
{
    Rs16Code code;
    ASSERT_TRUE(rs16_code(50, 20, &code));
    const uint32_t most = rs16_most_erasures(code);
    ASSERT_GT(most, 0u);
    ASSERT_LT(most, 18u);
    std::vector<uint32_t> erased;
    for (uint32_t i = 0; i <= most; ++i)
        erased.push_back(i);
    Rs16ErrorsPlan plan;
    EXPECT_FALSE(rs16_plan_errors(code, kinds_with(70, {40, 41}, erased).data(), &plan));
    erased.pop_back();
    EXPECT_TRUE(rs16_plan_errors(code, kinds_with(70, {40, 41}, erased).data(), &plan));
}

}  // namespace
