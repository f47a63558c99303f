// The GF(2^16) field, the additive transform in the novel basis and the long
// erasure code, each against a slow reference built from the definitions:
// carry-less multiplication, subspace polynomials as products over their
// subspace, polynomials expanded in the monomial basis, and Lagrange
// interpolation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "rs/additive_fft.h"
#include "rs/gf65536.h"
#include "rs/rs16_direct.h"
#include "rs/rs16_erasures.h"
#include "rs16_codeword.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Addition in the field is XOR, so the shifted copies of a are combined without carries, giving at
// most 31 bits (bit 30 on top). The reduction must run from bit 30 down, because each XOR of the
// shifted polynomial can set lower bits that are still at 16 or above. For a = 0x8000, b = 2 the
// product is 0x10000, and one step leaves the low 16 bits of GF16_POLY.
uint16_t slow_mul(uint16_t a, uint16_t b)
{
    uint32_t product = 0;
    for (int i = 0; i < 16; ++i)
        if (b & (1u << i))
            product ^= static_cast<uint32_t>(a) << i;
    for (int bit = 30; bit >= 16; --bit)
        if (product & (1u << bit))
            product ^= GF16_POLY << (bit - 16);
    return static_cast<uint16_t>(product);
}

// The inverse by the table-free search (65535 multiplications), kept for the
// few denominators the references need, memoized.
uint16_t slow_inv(uint16_t a)
{
    // Zero marks an entry not computed yet, which cannot clash with a result because no inverse is
    // zero.
    static std::vector<uint16_t> memo(65536, 0);
    if (memo[a] == 0) {
        uint16_t x = 1;
        // The caller must pass a nonzero a: every product with zero is zero, so the search would
        // wrap around and not end.
        while (slow_mul(x, a) != 1)
            ++x;
        memo[a] = x;
    }
    return memo[a];
}

// Wn_j(x) from its definition: prod over a < 2^j of (x - a), divided by the
// same product at x = 2^j.
uint16_t slow_subspace_poly(int j, uint16_t x)
{
    // Subtraction is XOR here. For x < 2^j one factor of num is zero, so the result is 0; at x =
    // 2^j num equals den, so it is 1. den cannot vanish, since bit j stays set in each of its
    // factors. For j = 1 the value is x(x ^ 1) / 6, as 2 times 3 is 6 in this field.
    uint16_t num = 1, den = 1;
    for (uint32_t a = 0; a < (1u << j); ++a) {
        num = slow_mul(num, static_cast<uint16_t>(x ^ a));
        den = slow_mul(den, static_cast<uint16_t>((1u << j) ^ a));
    }
    return slow_mul(num, slow_inv(den));
}

// X_i(x), straight from the definition.
uint16_t slow_novel(uint32_t i, uint16_t x)
{
    // The set bits of i choose the factors: i = 5 gives Wn_0(x) times Wn_2(x), and i = 0 leaves
    // the empty product 1.
    uint16_t v = 1;
    for (int j = 0; j < 16; ++j)
        if (i & (1u << j))
            v = slow_mul(v, slow_subspace_poly(j, x));
    return v;
}

// X_i(x) for every i < n at one x.
std::vector<uint16_t> slow_novel_row(uint32_t n, uint16_t x)
{
    std::vector<uint16_t> w;
    // Each subspace value costs about 2^(j+1) multiplications, so it is worked out once per x and
    // shared by the whole row. For n = 8 this gives j = 0, 1, 2, and row[5] becomes w[0] times
    // w[2].
    for (int j = 0; (1u << j) < n; ++j)
        w.push_back(slow_subspace_poly(j, x));
    std::vector<uint16_t> row(n, 1);
    for (uint32_t i = 0; i < n; ++i)
        for (int j = 0; (1u << j) < n; ++j)
            if (i & (1u << j))
                row[i] = slow_mul(row[i], w[j]);
    return row;
}

// Polynomials in the monomial basis, coefficient of x^d at [d].
using Poly = std::vector<uint16_t>;

// Schoolbook convolution with XOR as the sum; both inputs must be non-empty or the size would
// underflow. (1 + x)(1 + x) gives {1, 0, 1}, because the two middle terms cancel.
Poly poly_mul(const Poly& a, const Poly& b)
{
    Poly r(a.size() + b.size() - 1, 0);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j)
            r[i + j] ^= slow_mul(a[i], b[j]);
    return r;
}

// Expands X_i into powers of x. Wn_j has degree 2^j, so the product over the set bits of i has
// degree exactly i and the result holds i + 1 coefficients. Callers rely on that to add X_i for i
// < n into an array of n.
Poly novel_monomial(uint32_t i)
{
    Poly p = {1};
    for (int j = 0; j < 16; ++j) {
        if ((i & (1u << j)) == 0)
            continue;
        Poly w = {1};
        // The factor (x - a) is stored as {a, 1}, constant term first, since minus a is a itself.
        for (uint32_t a = 0; a < (1u << j); ++a)
            w = poly_mul(w, Poly{static_cast<uint16_t>(a), 1});
        uint16_t den = 1;
        // The same normalisation as in slow_subspace_poly: dividing by the product at 2^j makes
        // Wn_j(2^j) = 1. Scaling all coefficients by one inverse does it with a single search.
        for (uint32_t a = 0; a < (1u << j); ++a)
            den = slow_mul(den, static_cast<uint16_t>((1u << j) ^ a));
        const uint16_t inv = slow_inv(den);
        for (uint16_t& c : w)
            c = slow_mul(c, inv);
        p = poly_mul(p, w);
    }
    return p;
}

// Horner's rule from the highest coefficient down. The test-then-decrement loop reaches d = 0
// without wrapping the unsigned index, and an empty polynomial evaluates to 0.
uint16_t poly_eval(const Poly& p, uint16_t x)
{
    uint16_t v = 0;
    for (std::size_t d = p.size(); d-- > 0;)
        v = static_cast<uint16_t>(slow_mul(v, x) ^ p[d]);
    return v;
}

// A symbol is two bytes, low byte first, whatever the byte order of the machine; set_symbol writes
// the same layout.
uint16_t symbol(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void set_symbol(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Pieces of `bytes` bytes in one buffer, with the pointer array the
// functions take.
TEST(Gf65536, TablesAgreeWithCarrylessMultiplication)
{
    // alpha = 2 has order 65535: the field is built on a primitive polynomial.
    uint16_t x = 1;
    // No power before GF16_ORDER may return to 1, and the check after the loop wants the next one
    // to do so. Together they show that the powers of 2 run through every nonzero element, which a
    // logarithm to base 2 needs.
    for (uint32_t i = 1; i < GF16_ORDER; ++i) {
        x = slow_mul(x, 2);
        ASSERT_NE(x, 1) << "alpha^" << i << " = 1";
    }
    EXPECT_EQ(slow_mul(x, 2), 1);
    std::mt19937 rng(1);
    for (int t = 0; t < 20000; ++t) {
        const uint16_t a = static_cast<uint16_t>(rng()), b = static_cast<uint16_t>(rng());
        ASSERT_EQ(gf16_mul(a, b), slow_mul(a, b)) << a << " " << b;
        // Zero has neither an inverse nor a logarithm, so it is left out of the division, inverse
        // and log checks but still goes through the multiplication above.
        if (b != 0) {
            ASSERT_EQ(gf16_mul(gf16_div(a, b), b), a);
            ASSERT_EQ(gf16_mul(gf16_inv(b), b), 1);
            ASSERT_EQ(gf16_exp(gf16_log(b)), b);
        }
    }
    // An exponent equal to the group order must be accepted and wrap to alpha^0.
    EXPECT_EQ(gf16_exp(GF16_ORDER), 1);
}

TEST(Gf65536, RegionsMultiplyEverySymbol)
{
    std::mt19937 rng(2);
    for (uint16_t c : {uint16_t{0}, uint16_t{1}, uint16_t{2}, uint16_t{0x8000}, uint16_t{0xFFFF}, uint16_t{0x1234}}) {
        // 258 bytes leave 2 over for any power-of-two block from 4 to 256 bytes, so the last
        // symbol has to be handled apart from whole blocks.
        Bytes src(258), dst(258);
        for (auto& b : src)
            b = static_cast<uint8_t>(rng());
        for (auto& b : dst)
            b = static_cast<uint8_t>(rng());
        // The expected bytes start from the random contents of dst, because the region function
        // adds to its target. A version that overwrote the target would fail here.
        Bytes expect = dst, scaled = src;
        for (std::size_t i = 0; i < src.size(); i += 2)
            set_symbol(&expect[i], symbol(&expect[i]) ^ slow_mul(c, symbol(&src[i])));
        gf16_region_mul_add(dst.data(), src.data(), src.size(), c);
        EXPECT_EQ(dst, expect) << c;
        gf16_region_mul(scaled.data(), scaled.size(), c);
        for (std::size_t i = 0; i < src.size(); i += 2)
            ASSERT_EQ(symbol(&scaled[i]), slow_mul(c, symbol(&src[i])));
    }
    // Several products of one source.
    Bytes src(322);
    for (auto& b : src)
        b = static_cast<uint8_t>(rng());
    // The factor 0 must leave the third target untouched, and the factor 1 must add the source
    // unchanged. The targets start with different fills, so results written to the wrong one show
    // up.
    const uint16_t c[3] = {0x0001, 0xBEEF, 0};
    Bytes dst[3] = {Bytes(322, 7), Bytes(322, 0x55), Bytes(322, 9)};
    Bytes expect[3] = {dst[0], dst[1], dst[2]};
    uint8_t* out[3] = {dst[0].data(), dst[1].data(), dst[2].data()};
    gf16_region_mul_add_many(out, c, 3, src.data(), src.size());
    for (int j = 0; j < 3; ++j) {
        for (std::size_t i = 0; i < src.size(); i += 2)
            set_symbol(&expect[j][i], symbol(&expect[j][i]) ^ slow_mul(c[j], symbol(&src[i])));
        EXPECT_EQ(dst[j], expect[j]) << j;
    }
}

TEST(AdditiveFft, SubspacePolynomialsMatchTheirDefinition)
{
    std::mt19937 rng(3);
    for (int j = 0; j <= 9; ++j) {
        EXPECT_EQ(subspace_poly(j, static_cast<uint16_t>(1u << j)), 1);
        // Tests every a up to 8 and then takes growing steps (8, 10, 12, 14, 16, 19, ...), so the
        // larger subspaces are sampled rather than walked in full.
        for (uint32_t a = 0; a < (1u << j); a += 1 + (a >> 3))
            EXPECT_EQ(subspace_poly(j, static_cast<uint16_t>(a)), 0) << j << " " << a;
        for (int t = 0; t < 8; ++t) {
            const uint16_t x = static_cast<uint16_t>(rng());
            ASSERT_EQ(subspace_poly(j, x), slow_subspace_poly(j, x)) << j << " " << x;
        }
    }
    // Linearity holds for every j, including those too large to expand.
    for (int j = 0; j < 16; ++j)
        for (int t = 0; t < 50; ++t) {
            const uint16_t a = static_cast<uint16_t>(rng()), b = static_cast<uint16_t>(rng());
            ASSERT_EQ(subspace_poly(j, a ^ b), subspace_poly(j, a) ^ subspace_poly(j, b));
        }
}

TEST(AdditiveFft, TransformIsEvaluationInTheNovelBasis)
{
    std::mt19937 rng(4);
    for (int log_n : {1, 2, 3, 5, 7}) {
        const uint32_t n = 1u << log_n;
        // Each shift is a multiple of n, so shift ^ u runs over one coset of n consecutive
        // elements. For n = 8 the shifts are 0, 8, 40 and 65528, the last being the top of the
        // field.
        for (uint32_t shift : {0u, n, 5 * n, 0xFFFFu & ~(n - 1)}) {
            Pieces p(n, 4);
            for (auto& b : p.bytes)
                b = static_cast<uint8_t>(rng());
            // The transform works in place, so the coefficients are copied first; they serve both
            // the reference sum and the round trip through the inverse.
            const Bytes coefficients = p.bytes;
            additive_fft(p.at.data(), log_n, shift, 4);
            for (uint32_t u = 0; u < n; ++u)
                for (int s = 0; s < 2; ++s) {
                    const std::vector<uint16_t> x = slow_novel_row(n, static_cast<uint16_t>(shift ^ u));
                    // Checks the row helper against the direct definition at index n - 1, where
                    // every bit is set and so every factor takes part.
                    ASSERT_EQ(x[n - 1], slow_novel(n - 1, static_cast<uint16_t>(shift ^ u)));
                    uint16_t expect = 0;
                    // A 4-byte piece holds two symbols, and each symbol position s is a transform
                    // of its own: coefficient i sits at byte 4 * i + 2 * s.
                    for (uint32_t i = 0; i < n; ++i)
                        expect ^= slow_mul(symbol(&coefficients[4 * i + 2 * s]), x[i]);
                    ASSERT_EQ(symbol(p.at[u] + 2 * s), expect) << log_n << " " << shift << " " << u;
                }
            // The inverse needs the same shift as the forward transform, as the values belong to
            // that coset.
            additive_ifft(p.at.data(), log_n, shift, 4);
            EXPECT_EQ(p.bytes, coefficients);
        }
    }
}

TEST(AdditiveFft, DerivativeMatchesTheMonomialOne)
{
    std::mt19937 rng(5);
    for (int log_n : {1, 2, 3, 4}) {
        const uint32_t n = 1u << log_n;
        Pieces p(n, 2);
        for (auto& b : p.bytes)
            b = static_cast<uint8_t>(rng());
        // The random symbols are coefficients in the novel basis; summing each times its expanded
        // X_i gives the same polynomial in powers of x.
        Poly monomial(n, 0);
        for (uint32_t i = 0; i < n; ++i) {
            const Poly x = novel_monomial(i);
            for (std::size_t d = 0; d < x.size(); ++d)
                monomial[d] ^= slow_mul(symbol(p.at[i]), x[d]);
        }
        Poly derivative(n, 0);
        for (uint32_t d = 1; d < n; d += 2)  // odd powers survive in characteristic 2
            derivative[d - 1] = monomial[d];
        // The derivative stays in the novel basis, so it is evaluated at 0 .. n-1 by the transform
        // with shift 0 and compared there. Its degree is below n, so agreement at n points means
        // the polynomials are equal.
        novel_derivative(p.at.data(), log_n, 2);
        additive_fft(p.at.data(), log_n, 0, 2);
        for (uint32_t u = 0; u < n; ++u)
            ASSERT_EQ(symbol(p.at[u]), poly_eval(derivative, static_cast<uint16_t>(u))) << log_n << " " << u;
    }
}

TEST(Rs16Erasures, OneParityPieceIsTheSumOfTheData)
{
    std::mt19937 rng(6);
    for (uint32_t k : {1u, 2u, 3u, 100u}) {
        Codeword w(k, 1, 6, rng);
        Bytes sum(6, 0);
        // With k = 1 the parity piece is simply a copy of the data piece.
        for (uint32_t i = 0; i < k; ++i)
            for (int b = 0; b < 6; ++b)
                sum[b] ^= w.pieces.at[i][b];
        EXPECT_EQ(Bytes(w.pieces.at[k], w.pieces.at[k] + 6), sum) << k;
    }
}

TEST(Rs16Erasures, CodewordIsOnePolynomialOfLowDegree)
{
    // Lagrange interpolation through the n - M data elements (the padding
    // included) must give the parity at elements 0 .. M-1.
    std::mt19937 rng(7);
    const std::pair<uint32_t, uint32_t> codes[] = {{1, 1}, {5, 3}, {4, 4}, {37, 10}, {9, 2}};
    for (auto [k, m] : codes) {
        Codeword w(k, m, 2, rng);
        // Elements 0 .. span-1 carry parity and data piece i sits at element span + i. Elements
        // past span + k keep the value 0, which is the padding.
        const uint32_t span = w.code.span(), n = w.code.length();
        std::vector<uint16_t> value(n, 0);
        for (uint32_t i = 0; i < k; ++i)
            value[span + i] = symbol(w.pieces.at[i]);
        for (uint32_t t = 0; t < span; ++t) {
            uint16_t expect = 0;
            for (uint32_t a = span; a < n; ++a) {
                uint16_t num = 1, den = 1;
                for (uint32_t b = span; b < n; ++b)
                    if (b != a) {
                        // t lies below span and b does not, so no numerator factor is zero; a != b
                        // does the same for the denominator. The term for a is then its value
                        // times the product of (t - b) / (a - b).
                        num = slow_mul(num, static_cast<uint16_t>(t ^ b));
                        den = slow_mul(den, static_cast<uint16_t>(a ^ b));
                    }
                expect ^= slow_mul(value[a], slow_mul(num, gf16_inv(den)));
            }
            ASSERT_EQ(symbol(&w.all_parity[2 * t]), expect) << k << "+" << m << " element " << t;
        }
    }
}

TEST(Rs16Erasures, AnyPatternUpToTheParityCountIsRestored)
{
    std::mt19937 rng(8);
    const std::pair<uint32_t, uint32_t> codes[] = {{1, 1},   {5, 3},    {64, 64}, {100, 7},
                                                   {1000, 70}, {3000, 1}, {200, 129}};
    for (auto [k, m] : codes) {
        Codeword w(k, m, 8, rng);
        const Bytes whole = w.pieces.bytes;
        const uint32_t total = k + m;
        std::vector<std::vector<bool>> patterns;
        std::vector<bool> none(total, false);
        auto add_range = [&](uint32_t from, uint32_t count) {
            std::vector<bool> p(total, false);
            // A range running past the last piece is cut off at total.
            for (uint32_t i = from; i < from + count && i < total; ++i)
                p[i] = true;
            patterns.push_back(p);
        };
        add_range(0, std::min(m, k));       // the first data
        add_range(k, m);                    // every parity piece
        add_range(k - std::min(m, k), m);   // straddling data and parity
        for (int t = 0; t < 6; ++t) {       // random, up to m
            std::vector<uint32_t> order(total);
            for (uint32_t i = 0; i < total; ++i)
                order[i] = i;
            std::shuffle(order.begin(), order.end(), rng);
            std::vector<bool> p(total, false);
            // The first random pattern loses one piece, the others exactly m, the most the code
            // can restore. Taking a prefix of a shuffled order keeps the lost pieces distinct.
            const uint32_t count = t == 0 ? 1 : m;
            for (uint32_t i = 0; i < count; ++i)
                p[order[i]] = true;
            patterns.push_back(p);
        }
        for (const auto& pattern : patterns) {
            // The planner takes a plain bool array, which std::vector<bool> cannot supply. Only
            // the first total entries are filled in.
            bool lost[70000];
            for (uint32_t i = 0; i < total; ++i) {
                lost[i] = pattern[i];
                // Lost pieces are filled with garbage, so a decoder that read them would give
                // wrong output.
                if (lost[i])
                    std::memset(w.pieces.at[i], 0xA5, 8);
            }
            Rs16Recovery plan;
            ASSERT_TRUE(rs16_plan_recovery(w.code, lost, &plan));
            // Two slices of the pieces with one plan.
            Pieces work(rs16_work_pieces(w.code), 4);
            // The plan depends on which pieces are lost and not on their bytes, so it serves bytes
            // 0-3 and then, through shifted pointers, bytes 4-7. The comparison after both also
            // ensures that the next pattern starts from intact pieces.
            std::vector<uint8_t*> shifted(total);
            rs16_recover(plan, w.pieces.at.data(), work.at.data(), 4);
            for (uint32_t i = 0; i < total; ++i)
                shifted[i] = w.pieces.at[i] + 4;
            rs16_recover(plan, shifted.data(), work.at.data(), 4);
            ASSERT_EQ(w.pieces.bytes, whole) << k << "+" << m;
        }
        bool too_many[70000] = {};
        // Marks m + 1 distinct pieces, one more than can be restored. For 5+3 the step is 8 / 4 =
        // 2, so pieces 0, 2, 4 and 6 are lost.
        for (uint32_t i = 0; i <= m; ++i)
            too_many[i * (total / (m + 1))] = true;
        Rs16Recovery plan;
        EXPECT_FALSE(rs16_plan_recovery(w.code, too_many, &plan)) << k << "+" << m;
    }
}

TEST(Rs16Direct, CoefficientsAreTheEncodersOwn)
{
    // The encoder run on one data piece set to 1 gives that piece's column.
    const std::pair<uint32_t, uint32_t> codes[] = {{1, 1}, {5, 3}, {37, 10}, {300, 20}, {70, 64}};
    for (auto [k, m] : codes) {
        Rs16Code code;
        ASSERT_TRUE(rs16_code(k, m, &code));
        bool none[400] = {};
        Rs16DirectPlan plan;
        ASSERT_TRUE(rs16_plan_direct(code, none, &plan));
        for (uint32_t i = 0; i < k; i += 1 + k / 7) {
            Pieces data(k, 2), sum(code.span(), 2), scratch(code.span(), 2);
            // The code is linear, so with every other data piece zero, parity t equals the
            // coefficient of piece i itself.
            set_symbol(data.at[i], 1);
            // Chunks of span data pieces are added into sum one after another, and the finish step
            // turns that sum into parity once all are in. Only the first m of its span symbols are
            // parity pieces.
            for (uint32_t c = 0; c < code.chunks(); ++c)
                rs16_encode_chunk(code, c, data.at.data() + c * code.span(), sum.at.data(), scratch.at.data(), 2);
            rs16_encode_finish(code, sum.at.data(), 2);
            for (uint32_t t = 0; t < m; ++t)
                ASSERT_EQ(rs16_direct_coefficient(plan, t, i), symbol(sum.at[t])) << k << "+" << m << " " << t << " " << i;
        }
    }
}

TEST(Rs16Direct, RestoresWhatTheTransformsRestore)
{
    std::mt19937 rng(11);
    const std::pair<uint32_t, uint32_t> codes[] = {{1, 1}, {5, 3}, {100, 7}, {1000, 70}, {3000, 12}, {200, 129}};
    for (auto [k, m] : codes) {
        Codeword w(k, m, 136, rng);
        const Bytes whole = w.pieces.bytes;
        const uint32_t total = k + m;
        for (int trial = 0; trial < 8; ++trial) {
            // Random patterns of up to m pieces; some all data, some all parity.
            std::vector<uint32_t> order(total);
            for (uint32_t i = 0; i < total; ++i)
                order[i] = i;
            // Trial 1 shuffles only the first k indices, so its losses are all data pieces.
            std::shuffle(order.begin(), order.begin() + (trial == 1 ? k : total), rng);
            if (trial == 2)
                std::shuffle(order.begin() + k, order.end(), rng), std::rotate(order.begin(), order.begin() + k, order.end());
            const uint32_t count = trial == 0 ? 1 : 1 + rng() % m;
            std::vector<bool> lost(total, false);
            for (uint32_t i = 0; i < count; ++i)
                lost[trial == 1 ? order[i % k] : order[i]] = true;
            std::unique_ptr<bool[]> mark(new bool[total]);
            for (uint32_t i = 0; i < total; ++i) {
                mark[i] = lost[i];
                if (lost[i])
                    std::memset(w.pieces.at[i], 0x5A, 136);
            }
            Rs16DirectPlan plan;
            ASSERT_TRUE(rs16_plan_direct(w.code, mark.get(), &plan));
            // Two ranges of data summed apart, then the 136 bytes in two slices.
            Pieces first(plan.accumulators(), 136), second(plan.accumulators(), 136);
            // The cut may be 0 or k, which makes one of the ranges empty.
            const uint32_t cut = rng() % (k + 1);
            rs16_direct_accumulate(plan, 0, cut, w.pieces.at.data(), first.at.data(), 136);
            rs16_direct_accumulate(plan, cut, k, w.pieces.at.data(), second.at.data(), 136);
            // Accumulation is a sum over data pieces, so ranges summed into separate buffers
            // combine by XOR to what one pass over 0 .. k would give.
            for (std::size_t b = 0; b < first.bytes.size(); ++b)
                first.bytes[b] ^= second.bytes[b];
            std::vector<uint8_t*> slice(total), sums(plan.accumulators());
            // The second slice starts at byte 64 and is 72 bytes long. Pieces and accumulators
            // must be shifted by the same offset, since the finish step combines them byte for
            // byte.
            for (uint32_t i = 0; i < total; ++i)
                slice[i] = w.pieces.at[i] + 64;
            for (uint32_t j = 0; j < plan.accumulators(); ++j)
                sums[j] = first.at[j] + 64;
            rs16_direct_finish(plan, w.pieces.at.data(), first.at.data(), 64);
            rs16_direct_finish(plan, slice.data(), sums.data(), 72);
            ASSERT_EQ(w.pieces.bytes, whole) << k << "+" << m << " trial " << trial << " lost " << count;

            // The transform decoder agrees on the same pattern.
            for (uint32_t i = 0; i < total; ++i)
                if (lost[i])
                    std::memset(w.pieces.at[i], 0x5A, 136);
            Rs16Recovery recovery;
            ASSERT_TRUE(rs16_plan_recovery(w.code, mark.get(), &recovery));
            Pieces work(rs16_work_pieces(w.code), 136);
            rs16_recover(recovery, w.pieces.at.data(), work.at.data(), 136);
            ASSERT_EQ(w.pieces.bytes, whole) << k << "+" << m << " trial " << trial;
        }
        bool too_many[4000] = {};
        for (uint32_t i = 0; i <= m; ++i)
            too_many[i * (total / (m + 1))] = true;
        Rs16DirectPlan plan;
        EXPECT_FALSE(rs16_plan_direct(w.code, too_many, &plan)) << k << "+" << m;
    }
}

TEST(Rs16Direct, CostFavoursItForFewLosses)
{
    Rs16Code code;
    ASSERT_TRUE(rs16_code(60000, 4096, &code));
    // For this code the direct method must be the cheaper one at 8 losses and the dearer one at
    // 200, so the crossover lies between them.
    EXPECT_LT(rs16_direct_cost(code, 8, 0), rs16_transform_cost(code));
    EXPECT_GT(rs16_direct_cost(code, 200, 0), rs16_transform_cost(code));
}

TEST(Rs16Erasures, LongestCodesFitTheField)
{
    Rs16Code code;
    // 61440 data and 4096 parity pieces use all 65536 field elements, one for each piece; a single
    // extra data piece no longer fits.
    EXPECT_TRUE(rs16_code(65536 - 4096, 4096, &code));
    EXPECT_EQ(code.length(), 65536u);
    EXPECT_FALSE(rs16_code(65536 - 4096 + 1, 4096, &code));
    EXPECT_TRUE(rs16_code(16384, 1070, &code));
    // 1070 parity pieces round up to a span of 2048. Data and span then need 16384 + 2048 = 18432
    // elements, which round up to a length of 32768.
    EXPECT_EQ(code.span(), 2048u);
    EXPECT_EQ(code.length(), 32768u);
    EXPECT_FALSE(rs16_code(0, 5, &code));
    EXPECT_FALSE(rs16_code(5, 0, &code));

    // A code of the size a 64 MiB archive needs, every parity piece used.
    std::mt19937 rng(9);
    Codeword w(16384, 1070, 2, rng);
    const Bytes whole = w.pieces.bytes;
    std::vector<uint32_t> order(w.code.data + w.code.parity);
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // The trailing parentheses set every flag to false; without them the unmarked entries would be
    // indeterminate.
    std::unique_ptr<bool[]> lost(new bool[order.size()]());
    // As many pieces are lost as there is parity, so no surviving piece is spare and each one has
    // to enter the recovery correctly.
    for (uint32_t i = 0; i < 1070; ++i) {
        lost[order[i]] = true;
        set_symbol(w.pieces.at[order[i]], 0);
    }
    Rs16Recovery plan;
    ASSERT_TRUE(rs16_plan_recovery(w.code, lost.get(), &plan));
    Pieces work(rs16_work_pieces(w.code), 2);
    rs16_recover(plan, w.pieces.at.data(), work.at.data(), 2);
    EXPECT_EQ(w.pieces.bytes, whole);
}

}  // namespace
