/*
 * Checks a Reed-Solomon codec over GF(256), its erasure solver and its region multiply-add
 * routines against the independent arithmetic of ref_mul and ref_is_codeword. In the decoding
 * tests random_codeword makes a valid word, damage alters distinct positions and lists the erased
 * ones, and the library must restore the original or report failure. The solver tests take a
 * further step: remainder_of reduces a received word to a short vector, and apply_row turns that
 * into a correction or a check value. Each test seeds its own generator, so no test depends on the
 * order in which the others run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gf256_reference.h"
#include "rs/gf_region.h"
#include "rs/rs.h"
#include "rs/rs_erasures.h"
#include "rs/rs_internal.h"
#include "util/cpu_features.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The data and parity bytes are all filled at random, so the encoder cannot rely on the parity
// area being zero beforehand. EXPECT is used because a fatal ASSERT cannot appear in a function
// that returns a value.
Bytes random_codeword(std::mt19937_64& rng, int n, int parity)
{
    Bytes w(n);
    for (auto& b : w)
        b = static_cast<uint8_t>(rng());
    EXPECT_EQ(rs_encode_systematic(w.data(), n, parity), 0);
    return w;
}

// Picks `errors` + `erasures` distinct positions; every one of them gets a
// value different from the right one, so each really is damaged.
struct Damage {
    // Positions told to the decoder, in shuffled order and not sorted. Plain errors are not listed
    // anywhere; they only count in `changed`.
    std::vector<int> erased;
    int changed = 0;
};

Damage damage(std::mt19937_64& rng, Bytes& w, int errors, int erasures)
{
    // Shuffling the list of all positions and taking it from the front yields distinct positions
    // without retries. The caller must keep errors + erasures within w.size(), or the loop below
    // would index past the end.
    std::vector<int> positions(w.size());
    for (std::size_t i = 0; i < positions.size(); ++i)
        positions[i] = static_cast<int>(i);
    std::shuffle(positions.begin(), positions.end(), rng);
    Damage d;
    for (int i = 0; i < errors + erasures; ++i) {
        // The XOR mask lies in 1..255; a zero mask would leave the byte undamaged and make
        // `changed` too high.
        w[positions[i]] ^= static_cast<uint8_t>(1 + rng() % 255);
        // The first `errors` positions stay secret and the rest are declared: with 2 errors and 3
        // erasures, positions[0..1] are errors and positions[2..4] are erased.
        if (i >= errors)
            d.erased.push_back(positions[i]);
    }
    d.changed = errors + erasures;
    return d;
}

// (n, parity) pairs covering full and shortened codes, odd parity, one
// parity symbol, and the longest parity a 255-symbol word allows.
const std::pair<int, int> CODES[] = {{255, 16}, {255, 15}, {255, 1}, {255, 2},  {255, 32},
                                     {255, 100}, {255, 254}, {40, 7},  {17, 16}, {3, 2},
                                     {2, 1},    {200, 31}, {255, 64}};

TEST(RsErasuresEncode, ShortenedCodewordIsTheFullBlockWithLeadingZeros)
{
    // The archive's block code and this one agree on a full 255-symbol
    // block; a shortened word is that block with leading zero data.
    std::mt19937_64 rng(1);
    for (int parity = 2; parity <= RS_MAX_PARITY; parity += 2) {
        for (int n : {parity + 1, parity + 9, 100, 255}) {
            // Drops sizes that do not fit the current parity, such as 100 when the parity is 100
            // or more, or parity + 9 once it passes 255.
            if (n <= parity || n > 255)
                continue;
            const int k = n - parity;
            Bytes data(k);
            for (auto& b : data)
                b = static_cast<uint8_t>(rng());
            // The data sits at the right end of the full message. For n = 100 and parity 16, k is
            // 84 and the message holds 239 symbols, so 155 zeros come first.
            Bytes full(255 - parity, 0);
            std::copy(data.begin(), data.end(), full.end() - k);
            Bytes block(255);
            ASSERT_EQ(rs_encode_block(full.data(), 255 - parity, parity, block.data()), 0);

            Bytes word = data;
            word.resize(n);
            ASSERT_EQ(rs_encode_systematic(word.data(), n, parity), 0);
            // Only the parity is compared: it starts at k in the short word and at 255 - parity in
            // the block.
            EXPECT_TRUE(std::equal(word.begin() + k, word.end(), block.begin() + (255 - parity)))
                << "n=" << n << " P=" << parity;
        }
    }
}

TEST(RsErasuresEncode, MatrixAndDivisionGiveCodewords)
{
    std::mt19937_64 rng(2);
    for (auto [n, parity] : CODES) {
        const int k = n - parity;
        // One row per parity symbol and one column per data symbol, stored row by row, so entry
        // (t, l) is at t * k + l.
        Bytes matrix(static_cast<std::size_t>(parity) * k);
        ASSERT_EQ(rs_systematic_matrix(n, parity, matrix.data()), 0);
        for (int trial = 0; trial < 4; ++trial) {
            Bytes word = random_codeword(rng, n, parity);
            // The reference check comes first, so a mismatch below points at the matrix and not at
            // the encoder.
            ASSERT_TRUE(ref_is_codeword(word, parity)) << "n=" << n << " P=" << parity;
            for (int t = 0; t < parity; ++t) {
                // Parity symbol t is the GF(256) sum, by XOR, of the data symbols weighted by row
                // t.
                uint8_t acc = 0;
                for (int l = 0; l < k; ++l)
                    acc ^= ref_mul(matrix[t * k + l], word[l]);
                ASSERT_EQ(acc, word[k + t]) << "n=" << n << " P=" << parity << " t=" << t;
            }
        }
    }
}

TEST(RsErasuresEncode, RefusesInvalidCodes)
{
    // 256 bytes, so that even the refused length n = 256 stays inside the buffer.
    Bytes word(256, 7);
    uint8_t matrix[16];
    // The pairs cover a word longer than 255, codes with no data symbol left, and zero or negative
    // parity.
    for (auto [n, parity] : {std::pair{256, 16}, {16, 16}, {10, 0}, {10, -1}, {1, 1}, {0, 0}}) {
        EXPECT_FALSE(rs_code_valid(n, parity)) << n << "," << parity;
        EXPECT_EQ(rs_encode_systematic(word.data(), n, parity), -1);
        EXPECT_EQ(rs_systematic_matrix(n, parity, matrix), -1);
        EXPECT_EQ(rs_decode_errors_erasures(word.data(), n, parity, nullptr, 0), -1);
    }
    // The fill value must survive all the refused encode and decode calls.
    EXPECT_EQ(word, Bytes(256, 7));
}

// Every split of the parity between errors and erasures that exactly fills
// it (2e + f = parity), and one below.
TEST(RsErasuresDecode, CorrectsEveryMixAtTheExactLimit)
{
    std::mt19937_64 rng(3);
    for (auto [n, parity] : CODES) {
        for (int f = 0; f <= parity; ++f) {
            // Slack 0 spends the whole parity and slack 1 leaves one symbol spare. With f = parity
            // and slack 1 the erasures alone exceed the budget, and that case is skipped.
            for (int slack : {0, 1}) {
                const int budget = parity - slack;
                if (f > budget)
                    continue;
                // An error costs two parity symbols and an erasure one. For parity 16 and f = 5
                // this gives e = 5, using 15; the odd symbol left over cannot pay for another
                // error.
                const int e = (budget - f) / 2;
                if (e + f > n)
                    continue;
                Bytes original = random_codeword(rng, n, parity);
                Bytes word = original;
                Damage d = damage(rng, word, e, f);
                // The return value counts the symbols whose value changed. Here it must equal e +
                // f, because damage made every chosen position wrong.
                const int changed =
                    rs_decode_errors_erasures(word.data(), n, parity, d.erased.data(), f);
                ASSERT_EQ(changed, d.changed) << "n=" << n << " P=" << parity << " e=" << e
                                              << " f=" << f;
                ASSERT_EQ(word, original);
            }
        }
    }
}

TEST(RsErasuresDecode, CleanWordAndRightValuesUnderErasures)
{
    std::mt19937_64 rng(4);
    Bytes original = random_codeword(rng, 255, 16);
    Bytes word = original;
    // Positions 0 and 100 are data and 254 is the last parity symbol. All three still hold their
    // right values, so the first call must report 0 changes.
    const int erased[] = {0, 100, 254};
    EXPECT_EQ(rs_decode_errors_erasures(word.data(), 255, 16, erased, 3), 0);
    EXPECT_EQ(word, original);
    // Two erasures hold their right values, one is wrong, plus two errors:
    // only the three wrong positions count as changed.
    word[100] ^= 0x5A;
    // Positions 7 and 8 are not in the list and so count as errors: 2 * 2 + 3 = 7 of the 16 parity
    // symbols are needed.
    word[7] ^= 1;
    word[8] ^= 0x80;
    EXPECT_EQ(rs_decode_errors_erasures(word.data(), 255, 16, erased, 3), 3);
    EXPECT_EQ(word, original);
}

// The remainder of rs_erasure_solver: received parity plus the parity of
// the received message.
Bytes remainder_of(const Bytes& word, int n, int parity, const Bytes& matrix)
{
    const int message = n - parity;
    // For an undamaged codeword the two parities cancel and r is all zero. The code is linear, so
    // for a damaged word r depends on the damage alone and not on the data.
    Bytes r(parity);
    for (int t = 0; t < parity; ++t) {
        uint8_t acc = word[message + t];
        for (int l = 0; l < message; ++l)
            acc ^= ref_mul(matrix[t * message + l], word[l]);
        r[t] = acc;
    }
    return r;
}

// What the solver's row u makes of a remainder.
uint8_t apply_row(const Bytes& solve, int parity, int u, const Bytes& r)
{
    // A dot product over GF(256). Rows 0 to f - 1 give the value to XOR into each erased position,
    // in list order; rows f to parity - 1 are checks that must come out zero.
    uint8_t acc = 0;
    for (int t = 0; t < parity; ++t)
        acc ^= ref_mul(solve[u * parity + t], r[t]);
    return acc;
}

TEST(RsErasureSolver, FillsTheErasuresAndFlagsErrorsElsewhere)
{
    std::mt19937_64 rng(21);
    for (auto [n, parity] : CODES) {
        Bytes matrix(static_cast<std::size_t>(parity) * (n - parity));
        ASSERT_EQ(rs_systematic_matrix(n, parity, matrix.data()), 0);
        // Covers no erasures, one, half, all but one, and all of the parity. For parity 1 some
        // values repeat, and with f = parity no check row remains.
        for (int f : {0, 1, parity / 2, parity - 1, parity}) {
            if (f < 0 || f > n)
                continue;
            for (int trial = 0; trial < 3; ++trial) {
                const Bytes original = random_codeword(rng, n, parity);
                Bytes word = original;
                // Erasures anywhere, parity positions included; some of them
                // keep their right value.
                Damage d = damage(rng, word, 0, f);
                // This erasure is declared but correct, so its row has to produce a correction of
                // zero.
                if (f > 0)
                    word[d.erased[0]] = original[d.erased[0]];
                Bytes solve(static_cast<std::size_t>(parity) * parity);
                ASSERT_EQ(rs_erasure_solver(matrix.data(), n, parity, d.erased.data(), f, solve.data()), 0);
                const Bytes r = remainder_of(word, n, parity, matrix);
                // Damage confined to the erased positions must leave the check rows at zero,
                // whatever the damaged values are.
                for (int u = f; u < parity; ++u)
                    ASSERT_EQ(apply_row(solve, parity, u, r), 0) << "n=" << n << " P=" << parity << " f=" << f;
                Bytes fixed = word;
                for (int i = 0; i < f; ++i)
                    fixed[d.erased[i]] ^= apply_row(solve, parity, i, r);
                ASSERT_EQ(fixed, original) << "n=" << n << " P=" << parity << " f=" << f;

                // One more error outside the erasures: with a check row left
                // (f < parity) it shows, since no valid word is that close.
                if (f < parity && f < n) {
                    int outside = 0;
                    // Ends within the word because f < n, so at least one position is not erased.
                    while (std::find(d.erased.begin(), d.erased.end(), outside) != d.erased.end())
                        ++outside;
                    word[outside] ^= static_cast<uint8_t>(1 + rng() % 255);
                    const Bytes r2 = remainder_of(word, n, parity, matrix);
                    bool flagged = false;
                    // Distinct codewords differ in at least parity + 1 positions. The damage now
                    // spans at most f + 1 <= parity positions, one of them outside the list, so no
                    // filling of the erasures gives a codeword and some check row must be nonzero.
                    for (int u = f; u < parity; ++u)
                        flagged = flagged || apply_row(solve, parity, u, r2) != 0;
                    ASSERT_TRUE(flagged) << "n=" << n << " P=" << parity << " f=" << f;
                }
            }
        }
    }
}

TEST(RsErasureSolver, RefusesInvalidInput)
{
    // 16 parity rows by 255 - 16 = 239 data columns.
    Bytes matrix(16 * 239);
    ASSERT_EQ(rs_systematic_matrix(255, 16, matrix.data()), 0);
    Bytes solve(16 * 16);
    const int repeated[] = {3, 3};
    const int outside[] = {255};
    const int negative[] = {-1};
    EXPECT_EQ(rs_erasure_solver(matrix.data(), 255, 16, repeated, 2, solve.data()), -1);
    EXPECT_EQ(rs_erasure_solver(matrix.data(), 255, 16, outside, 1, solve.data()), -1);
    EXPECT_EQ(rs_erasure_solver(matrix.data(), 255, 16, negative, 1, solve.data()), -1);
    // All seventeen positions are distinct and in range, so only their number, one above the
    // parity, can cause the refusal. The last call uses just the first of them, leaving n = 256 as
    // the reason.
    const int seventeen[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(rs_erasure_solver(matrix.data(), 255, 16, seventeen, 17, solve.data()), -1);
    EXPECT_EQ(rs_erasure_solver(matrix.data(), 256, 16, seventeen, 1, solve.data()), -1);
}

TEST(RsErasuresDecode, RefusesBadErasureLists)
{
    std::mt19937_64 rng(5);
    Bytes original = random_codeword(rng, 50, 8);
    Bytes word = original;
    // One real error gives the decoder something to repair, so a refused call that still touched
    // the word would show up.
    word[3] ^= 1;
    const Bytes damaged = word;
    const int duplicate[] = {3, 3};
    const int outside[] = {3, 50};
    const int negative[] = {-1};
    // Nine distinct valid positions against a parity of 8.
    const int nine[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(rs_decode_errors_erasures(word.data(), 50, 8, duplicate, 2), -1);
    EXPECT_EQ(rs_decode_errors_erasures(word.data(), 50, 8, outside, 2), -1);
    EXPECT_EQ(rs_decode_errors_erasures(word.data(), 50, 8, negative, 1), -1);
    EXPECT_EQ(rs_decode_errors_erasures(word.data(), 50, 8, nine, 9), -1);
    EXPECT_EQ(rs_decode_errors_erasures(word.data(), 50, 8, nullptr, 1), -1);
    EXPECT_EQ(word, damaged) << "a refused call leaves the word alone";
    // A null list is accepted when the count is 0. This also shows that the word was decodable all
    // along, so the refusals above came from the lists.
    EXPECT_EQ(rs_decode_errors_erasures(word.data(), 50, 8, nullptr, 0), 1);
    EXPECT_EQ(word, original);
}

// Number of received words within decoding distance of one codeword, over
// all words of a code with `free` parity symbols left after the erasures:
// sum over i <= free/2 of C(n, i) 255^i / 256^free. Chance that damage
// beyond capacity lands inside some other codeword's sphere.
double miscorrection_odds(int n, int free)
{
    // For n = 255 and free = 4 the terms are 1, 65025 and about 2.106e9. Divided by 256^4, about
    // 4.295e9, that gives odds near 0.49.
    double total = 0, term = 1;  // term = C(n, i) 255^i
    for (int i = 0; i <= free / 2; ++i) {
        // Each term follows from the one before through C(n, i) = C(n, i - 1) * (n - i + 1) / i,
        // which avoids factorials.
        if (i > 0)
            term *= static_cast<double>(n - i + 1) / i * 255.0;
        total += term;
    }
    return total / std::pow(256.0, free);
}

// One beyond the limit (2e + f = parity + 1 or + 2): the decoder must fail,
// or return a word that is a codeword other than the sent one; it must
// never return the damaged word as "corrected" without checking. Silent
// miscorrections are counted and compared with the odds of landing in
// another codeword's decoding sphere.
TEST(RsErasuresDecode, OneBeyondTheLimitFailsOrLandsOnAnotherCodeword)
{
    std::mt19937_64 rng(6);
    struct Case {
        int n, parity, f, trials;
    };
    // parity - f is even in all these cases, so the error count below exceeds the limit by two:
    // parity 16 with f = 6 gives e = 6 and 2 * 6 + 6 = 18.
    const Case cases[] = {{255, 16, 0, 6000}, {255, 16, 6, 6000}, {255, 15, 3, 6000},
                          {255, 8, 0, 6000},  {255, 8, 4, 6000},  {255, 32, 10, 2000},
                          {60, 12, 2, 6000},  {255, 4, 0, 3000}};
    for (const Case& c : cases) {
        int miscorrections = 0;
        // f erasures and enough errors to exceed the parity by one or two.
        const int e = (c.parity - c.f) / 2 + 1;
        for (int trial = 0; trial < c.trials; ++trial) {
            Bytes original = random_codeword(rng, c.n, c.parity);
            Bytes word = original;
            Damage d = damage(rng, word, e, c.f);
            const Bytes damaged = word;
            const int changed =
                rs_decode_errors_erasures(word.data(), c.n, c.parity, d.erased.data(), c.f);
            if (changed < 0) {
                ASSERT_EQ(word, damaged) << "a failed decode leaves the word alone";
                continue;
            }
            // Any successful decode counts here, since the sent word lies outside the decoding
            // radius and cannot be a legitimate result.
            ++miscorrections;
            ASSERT_NE(word, original);
            ASSERT_TRUE(ref_is_codeword(word, c.parity));
            // Changes at erased positions are already paid for by f; each change elsewhere counts
            // as an error and costs two. The sum must stay within the parity, or the decoder has
            // accepted a word beyond its capacity.
            int distance = 0, outside_erasures = 0;
            for (int p = 0; p < c.n; ++p)
                if (word[p] != damaged[p]) {
                    ++distance;
                    outside_erasures += std::find(d.erased.begin(), d.erased.end(), p) ==
                                        d.erased.end();
                }
            ASSERT_EQ(distance, changed);
            ASSERT_LE(2 * outside_erasures + c.f, c.parity) << "a result beyond the capacity";
        }
        // The erasures use up f parity symbols, so errors are judged as in a code with n - f
        // positions and parity - f parity symbols.
        const double expected = miscorrection_odds(c.n - c.f, c.parity - c.f) * c.trials;
        const std::string name = "n" + std::to_string(c.n) + "_P" + std::to_string(c.parity) +
                                 "_f" + std::to_string(c.f);
        RecordProperty("miscorrections_" + name, miscorrections);
        std::printf("silent miscorrections %s: %d of %d (sphere odds predict %.1f)\n",
                    name.c_str(), miscorrections, c.trials, expected);
        // The factor 2 and the extra 3 leave room for random spread; where the expected count is
        // near zero, about three hits are still tolerated.
        EXPECT_LE(miscorrections, 2.0 * expected + 3.0) << name;
    }
}

// ---- Region multiply-add ----

void ref_mul_add(uint8_t* dst, const uint8_t* src, std::size_t length, uint8_t c)
{
    // Addition in GF(256) is XOR, so this is dst += c * src one byte at a time.
    for (std::size_t i = 0; i < length; ++i)
        dst[i] ^= ref_mul(c, src[i]);
}

TEST(GfRegion, EveryKernelMatchesTheFieldForEveryCoefficient)
{
    std::vector<GfRegionKernel> kernels = {gf_region_portable};
#if defined(__x86_64__)
    // A kernel joins the list only when the CPU reports its instructions; running it elsewhere
    // would stop the test with an illegal instruction.
    if (cpu_has(CPU_SSSE3))
        kernels.push_back(gf_region_ssse3);
    if (cpu_has(CPU_AVX2))
        kernels.push_back(gf_region_avx2);
    if (cpu_has(gf_region_gfni_features()))
        kernels.push_back(gf_region_gfni);
#endif
    std::mt19937_64 rng(7);
    const GfNibbleTables& tables = gf_nibble_tables();
    Bytes src(300), base(300);
    for (auto& b : src)
        b = static_cast<uint8_t>(rng());
    for (auto& b : base)
        b = static_cast<uint8_t>(rng());
    for (GfRegionKernel kernel : kernels) {
        for (int c = 0; c < 256; ++c) {
            // Lengths on and beside multiples of 16, 32, 64 and 128 exercise whole vectors as well
            // as leftover tails.
            for (std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 97, 127, 128, 160, 255}) {
                // Shifts the destination by 0 to 6 bytes against a source that starts at 3, so the
                // pointers are often unaligned. The furthest byte written is below 6 + 255 = 261,
                // which leaves bytes after it to catch an overrun.
                const std::size_t offset = static_cast<std::size_t>(c) % 7;
                Bytes expect = base, got = base;
                ref_mul_add(expect.data() + offset, src.data() + 3, length, static_cast<uint8_t>(c));
                kernel(got.data() + offset, src.data() + 3, length, tables.low[c], tables.high[c]);
                // Whole buffers are compared, including the bytes before the offset and after the
                // length.
                ASSERT_EQ(got, expect) << "c=" << c << " length=" << length;
            }
        }
    }
    // The public entry, coefficients 0 and 1 included, and in place.
    for (int c : {0, 1, 2, 0x8E, 255}) {
        Bytes expect = base, got = base;
        ref_mul_add(expect.data(), src.data(), src.size(), static_cast<uint8_t>(c));
        gf_region_mul_add(got.data(), src.data(), src.size(), static_cast<uint8_t>(c));
        ASSERT_EQ(got, expect) << "c=" << c;
        Bytes self = src, self_expect = src;
        // With source and destination the same, each byte x becomes x ^ c * x, so c = 1 must clear
        // the buffer and c = 0 must leave it as it was.
        for (auto& b : self_expect)
            b = static_cast<uint8_t>(b ^ ref_mul(static_cast<uint8_t>(c), b));
        gf_region_mul_add(self.data(), self.data(), self.size(), static_cast<uint8_t>(c));
        ASSERT_EQ(self, self_expect) << "in place, c=" << c;
    }
}

}  // namespace

namespace {

TEST(GfRegion, DotProductMatchesOneMultiplyAddAtATime)
{
    std::mt19937_64 rng(8);
    struct Case {
        int outputs, sources;
        std::size_t length;
    };
    // The shapes include an empty length, lengths that are no multiple of 32, more than 255
    // sources and many outputs at once.
    const Case cases[] = {{1, 1, 0},     {1, 1, 31},   {4, 3, 32},   {5, 7, 33},   {9, 20, 200},
                          {15, 232, 4096}, {3, 129, 777}, {8, 64, 513}, {2, 300, 100}, {127, 2, 64}};
    for (const Case& c : cases) {
        // Each buffer has one byte more than the length passed on, so a write just past the end
        // shows in the comparison.
        std::vector<Bytes> src(c.sources, Bytes(c.length + 1));
        std::vector<Bytes> got(c.outputs, Bytes(c.length + 1)), expect;
        for (auto& s : src)
            for (auto& b : s)
                b = static_cast<uint8_t>(rng());
        for (auto& o : got)
            for (auto& b : o)
                b = static_cast<uint8_t>(rng());
        // Copied after the random fill, because the products are added to what the outputs already
        // hold; a routine that overwrote them would fail.
        expect = got;
        Bytes coef(static_cast<std::size_t>(c.outputs) * c.sources);
        // About one coefficient in five is forced to 0 or 1, values that random bytes would seldom
        // hit.
        for (auto& b : coef)
            b = static_cast<uint8_t>(rng() % 5 == 0 ? rng() % 2 : rng());
        // These pointers stay valid because no buffer is resized after this point.
        std::vector<const uint8_t*> sp;
        std::vector<uint8_t*> op;
        for (auto& s : src)
            sp.push_back(s.data());
        for (auto& o : got)
            op.push_back(o.data());
        // Row t of coef belongs to output t and column p to source p, matching the layout handed
        // to gf_region_dot.
        for (int t = 0; t < c.outputs; ++t)
            for (int p = 0; p < c.sources; ++p)
                ref_mul_add(expect[t].data(), src[p].data(), c.length, coef[t * c.sources + p]);
        gf_region_dot(op.data(), c.outputs, sp.data(), c.sources, coef.data(), c.length);
        for (int t = 0; t < c.outputs; ++t)
            ASSERT_EQ(got[t], expect[t]) << c.outputs << "x" << c.sources << " length " << c.length
                                         << " output " << t << " (the byte past the end too)";
    }
}

}  // namespace
