// The catalogue is part of the archive format: these tests rebuild every
// generator from first principles and pin every row and lookup rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bch/bch_catalogue.h"

namespace {

// Multiplication in GF(2^m) by shift-and-add, independent of the codec.
uint32_t field_mul(uint32_t a, uint32_t b, int m, uint32_t prim) {
    // At the top of each round, product plus a times b equals the wanted result. b loses its
    // lowest bit each time, so the loop ends after at most as many rounds as b has bits.
    uint32_t product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        b >>= 1;
        a <<= 1;
        // The shift may set bit m. prim has that bit too, so the XOR clears it and adds the lower
        // terms, which keeps a below 2^m. For m = 7 and prim 0xEF, 0x40 doubles to 0x80 and
        // reduces to 0x6F.
        if (a >> m) a ^= prim;
    }
    return product;
}

// Square and multiply: base runs through alpha^1, alpha^2, alpha^4 and so on, and the set bits of
// e pick the factors. For e = 5 the result is alpha times alpha^4. The value 2 is the polynomial
// x, which is alpha.
uint32_t alpha_pow(uint64_t e, int m, uint32_t prim) {
    uint32_t result = 1, base = 2;
    while (e != 0) {
        if (e & 1) result = field_mul(result, base, m, prim);
        base = field_mul(base, base, m, prim);
        e >>= 1;
    }
    return result;
}

// Binary polynomial, index = degree.
using BinPoly = std::vector<uint8_t>;

// Multiplies (x + alpha^e) over all exponents e got by doubling s modulo n, which are the
// conjugate roots of alpha^s. For m = 7 and s = 1 these are 1, 2, 4, 8, 16, 32 and 64; then 128
// mod 127 is 1 again, so the degree is 7.
BinPoly minimal_polynomial(uint32_t s, int m, uint32_t prim) {
    uint32_t n = (1u << m) - 1;
    std::vector<uint32_t> coset;
    for (uint64_t e = s % n;;) {
        bool seen = false;
        for (uint32_t c : coset) seen = seen || c == e;
        // n is odd, so doubling modulo n permutes the exponents and the walk must return to where
        // it began.
        if (seen) break;
        coset.push_back(static_cast<uint32_t>(e));
        e = (e * 2) % n;
    }
    // Coefficients are field elements, lowest degree first, starting from the constant polynomial
    // 1.
    std::vector<uint32_t> coeffs{1};
    for (uint32_t e : coset) {
        uint32_t beta = alpha_pow(e, m, prim);
        std::vector<uint32_t> next(coeffs.size() + 1, 0);
        for (size_t i = 0; i < coeffs.size(); ++i) {
            // One step multiplies by (x + beta): each coefficient moves up a degree and also adds
            // beta times itself in place. Minus and plus are the same XOR here.
            next[i + 1] ^= coeffs[i];
            next[i] ^= field_mul(coeffs[i], beta, m, prim);
        }
        coeffs = next;
    }
    BinPoly result;
    for (uint32_t c : coeffs) {
        // Over a complete set of conjugates everything but 0 and 1 cancels. Any other value would
        // mean that the set or the field arithmetic is wrong.
        EXPECT_LE(c, 1u) << "minimal polynomial with a non-binary coefficient";
        result.push_back(static_cast<uint8_t>(c & 1));
    }
    return result;
}

// Plain polynomial product with coefficients modulo 2. Both inputs need at least one element, or
// the size computed below is wrong.
BinPoly multiply(const BinPoly& a, const BinPoly& b) {
    BinPoly product(a.size() + b.size() - 1, 0);
    for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i]) continue;
        for (size_t j = 0; j < b.size(); ++j) product[i + j] ^= b[j];
    }
    return product;
}

// The generator is the least common multiple of the minimal polynomials of alpha^1 to alpha^(2t).
// Only odd powers are visited, since an even power s is a conjugate of s / 2 and has the same
// polynomial.
BinPoly generator_by_rule(int m, int t) {
    uint32_t prim = BCH_PRIM_POLY[m - BCH_MIN_M];
    std::vector<BinPoly> distinct;
    for (int s = 1; s <= 2 * t - 1; s += 2) {
        BinPoly p = minimal_polynomial(static_cast<uint32_t>(s), m, prim);
        bool seen = false;
        for (const BinPoly& q : distinct) seen = seen || q == p;
        // Minimal polynomials are irreducible, so the product of the distinct ones is their least
        // common multiple. A repeated one must not be multiplied in twice.
        if (!seen) distinct.push_back(p);
    }
    BinPoly g{1};
    for (const BinPoly& p : distinct) g = multiply(g, p);
    return g;
}

// These lists fix the catalogue's size and ids: two rows each for m = 7 and 8, then 3, 4 and 5,
// then six for each of the 11 values from 12 to 22, which makes 82.
std::vector<int> allowed_t(int m) {
    if (m <= 8) return {1, 2};
    if (m == 9) return {1, 2, 4};
    if (m == 10) return {1, 2, 4, 8};
    if (m == 11) return {1, 2, 4, 8, 16};
    return {1, 2, 4, 8, 16, 32};
}

// k (data bytes per codeword) of every cell of the published table, by m.
const uint32_t PUBLISHED_K[16][6] = {
    {15, 14, 0, 0, 0, 0},
    {30, 29, 0, 0, 0, 0},
    {62, 61, 59, 0, 0, 0},
    {126, 125, 122, 117, 0, 0},
    {254, 253, 250, 244, 233, 0},
    {510, 508, 505, 499, 487, 463},
    {1022, 1020, 1017, 1010, 997, 971},
    {2046, 2044, 2040, 2033, 2019, 1991},
    {4094, 4092, 4088, 4080, 4065, 4035},
    {8189, 8187, 8183, 8175, 8159, 8127},
    {16381, 16379, 16375, 16366, 16349, 16315},
    {32765, 32763, 32758, 32749, 32731, 32695},
    {65533, 65531, 65526, 65516, 65497, 65459},
    {131069, 131066, 131061, 131051, 131031, 130991},
    {262141, 262138, 262133, 262122, 262101, 262059},
    {524285, 524282, 524276, 524265, 524243, 524199},
};

// Reads a stored generator as one number, lowest byte first. It holds at most 8 bytes, so it suits
// only short rows such as t = 1 and the first five ids.
uint64_t slice_value(const BchPoly& row) {
    uint64_t v = 0;
    for (int i = row.gen_bytes - 1; i >= 0; --i) v = (v << 8) | BCH_GENERATORS[row.gen_offset + i];
    return v;
}

TEST(BchCatalogue, RowsFollowTheWalkRule) {
    int index = 0;
    uint32_t offset = 0;
    for (int m = BCH_MIN_M; m <= BCH_MAX_M; ++m) {
        for (int t : allowed_t(m)) {
            // Checked before the row is read, so a catalogue that is too short fails here instead
            // of being read past its end.
            ASSERT_LT(index, BCH_CATALOGUE_SIZE);
            const BchPoly& row = BCH_CATALOGUE[index];
            SCOPED_TRACE(index);
            EXPECT_EQ(row.id, index + 1);
            EXPECT_EQ(row.m, m);
            EXPECT_EQ(row.t, t);
            EXPECT_EQ(row.parity_bits, static_cast<uint32_t>(m * t));
            EXPECT_EQ(row.n, (1u << m) - 1);
            // A polynomial of degree P has P + 1 coefficients. For P = 16 that takes 3 bytes,
            // while the parity itself fits in 2, as checked below.
            EXPECT_EQ(row.gen_bytes, row.parity_bits / 8 + 1);
            // The generators lie back to back in row order, so each offset is the sum of the sizes
            // before it.
            EXPECT_EQ(row.gen_offset, offset);
            offset += row.gen_bytes;
            int column = bch_t_column(static_cast<uint32_t>(t));
            ASSERT_GE(column, 0);
            EXPECT_EQ(BCH_POLY_IDS[m - BCH_MIN_M][column], row.id);
            // k is the number of whole bytes left beside the parity: for m = 8 and t = 2, (255 -
            // 16) / 8 rounds down to 29.
            EXPECT_EQ(bch_data_bytes(&row), PUBLISHED_K[m - BCH_MIN_M][column]);
            EXPECT_EQ(bch_parity_bytes(&row), (row.parity_bits + 7) / 8);
            EXPECT_GE(bch_data_bytes(&row), 14u);
            ++index;
        }
    }
    EXPECT_EQ(index, BCH_CATALOGUE_SIZE);
    // The last slice ends exactly at the end of the generator table, with no bytes left over.
    EXPECT_EQ(offset, static_cast<uint32_t>(BCH_GENERATORS_SIZE));
}

TEST(BchCatalogue, PolyIdsListEveryRowOnce) {
    int listed = 0;
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 6; ++c) {
            uint16_t id = BCH_POLY_IDS[r][c];
            // The id table and the published table must have their empty cells in the same places.
            EXPECT_EQ(id == 0, PUBLISHED_K[r][c] == 0);
            if (id == 0) continue;
            ++listed;
            const BchPoly* row = bch_poly_by_id(id);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->m, r + BCH_MIN_M);
            EXPECT_EQ(row->t, 1u << c);
        }
    }
    // Every cell's row matches its own m and t, so no row can be listed twice, and an equal count
    // means that none is left out.
    EXPECT_EQ(listed, BCH_CATALOGUE_SIZE);
}

TEST(BchCatalogue, TColumnMap) {
    // Runs past 32 on purpose: the function must answer -1 there, while the table is compared only
    // up to its index 32.
    for (uint32_t t = 0; t <= 40; ++t) {
        int expected = -1;
        for (int c = 0; c < 6; ++c) {
            if (t == (1u << c)) expected = c;
        }
        EXPECT_EQ(bch_t_column(t), expected) << t;
        if (t <= 32) {
            EXPECT_EQ(BCH_T_COLUMN[t], expected) << t;
        }
    }
    EXPECT_EQ(bch_t_column(UINT32_MAX), -1);
}

TEST(BchCatalogue, PrimitivePolynomialsArePrimitive) {
    for (int m = BCH_MIN_M; m <= BCH_MAX_M; ++m) {
        uint32_t prim = BCH_PRIM_POLY[m - BCH_MIN_M];
        EXPECT_EQ(prim >> m, 1u) << m;  // degree exactly m
        uint32_t n = (1u << m) - 1;
        // alpha = x must come back to 1 after exactly n steps, not before.
        uint32_t v = 1;
        uint32_t order = 0;
        // The limit on order stops the loop when the powers never return to 1; it then ends at n +
        // 1 and the comparison fails.
        do {
            v = field_mul(v, 2, m, prim);
            ++order;
        } while (v != 1 && order <= n);
        EXPECT_EQ(order, n) << m;
    }
    // Several polynomials of degree 8 would pass the order test, so the one in use is pinned by
    // value.
    EXPECT_EQ(BCH_PRIM_POLY[8 - BCH_MIN_M], 0x12Bu);
}

TEST(BchCatalogue, GeneratorsMatchTheConstructionRule) {
    for (const BchPoly& row : BCH_CATALOGUE) {
        SCOPED_TRACE(row.id);
        BinPoly g = generator_by_rule(row.m, row.t);
        // Fatal, because a generator of another degree could overrun the packed bytes below.
        ASSERT_EQ(g.size(), row.parity_bits + 1);  // degree m * t
        EXPECT_EQ(g.front(), 1);
        EXPECT_EQ(g.back(), 1);
        std::vector<uint8_t> packed(row.gen_bytes, 0);
        for (size_t i = 0; i < g.size(); ++i) {
            // Coefficient i goes to bit i % 8 of byte i / 8, lowest bit first.
            if (g[i]) packed[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
        for (int i = 0; i < row.gen_bytes; ++i) {
            EXPECT_EQ(BCH_GENERATORS[row.gen_offset + i], packed[i]) << "byte " << i;
        }
        // Stored form: x^P present, nothing above it, constant term present.
        uint8_t last = BCH_GENERATORS[row.gen_offset + row.gen_bytes - 1];
        // For P = 7 the single byte 0xEF shifted right by 7 leaves 1: the top term is there and
        // nothing stands above it.
        EXPECT_EQ(last >> (row.parity_bits % 8), 1);
        EXPECT_EQ(BCH_GENERATORS[row.gen_offset] & 1, 1);
        if (row.t == 1) {
            // With t = 1 the only factor is the minimal polynomial of alpha, which is the field's
            // primitive polynomial itself.
            uint64_t prim = BCH_PRIM_POLY[row.m - BCH_MIN_M];
            EXPECT_EQ(slice_value(row), prim);
        }
    }
}

TEST(BchCatalogue, CheckValues) {
    // generator_by_rule takes its primitive polynomials from the catalogue's own table. These
    // literals do not, so a change on both sides at once still fails.
    EXPECT_EQ(slice_value(*bch_poly_by_id(1)), 0xEFu);
    EXPECT_EQ(slice_value(*bch_poly_by_id(2)), 0x68EDu);
    EXPECT_EQ(slice_value(*bch_poly_by_id(3)), 0x12Bu);
    EXPECT_EQ(slice_value(*bch_poly_by_id(4)), 0x1CBE3u);
    EXPECT_EQ(slice_value(*bch_poly_by_id(5)), 0x3E3u);
}

TEST(BchCatalogue, LookupById) {
    EXPECT_EQ(bch_poly_by_id(0), nullptr);
    EXPECT_EQ(bch_poly_by_id(83), nullptr);
    EXPECT_EQ(bch_poly_by_id(0xFFFF), nullptr);
    EXPECT_EQ(bch_poly_by_id(0x0101), nullptr);  // all 16 bits compared
    const BchPoly* last = bch_poly_by_id(0x52);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->m, 22);
    EXPECT_EQ(last->t, 32);
    // Compares addresses: the lookup returns a pointer to the catalogue's own row, not to a copy.
    for (const BchPoly& row : BCH_CATALOGUE) EXPECT_EQ(bch_poly_by_id(row.id), &row);
}

TEST(BchCatalogue, LevelToT) {
    // From level 1 on, t is 2^(level - 1), capped at 32, so levels 6 and 7 give the same strength.
    // Level 0 gives 0, and from 8 on the answer is -1.
    const int expected[8] = {0, 1, 2, 4, 8, 16, 32, 32};
    for (uint32_t level = 0; level < 8; ++level) EXPECT_EQ(bch_t_for_level(level), expected[level]);
    EXPECT_EQ(bch_t_for_level(8), -1);
    EXPECT_EQ(bch_t_for_level(UINT32_MAX), -1);
}

// One call of bch_auto_poly and the row it must pick; id 0 stands for a null result.
struct AutoCase {
    uint64_t blob_length;
    uint32_t t;
    uint16_t id;  // 0: none
};

TEST(BchCatalogue, AutomaticChoice) {
    // The pairs sit on cell edges: with t = 8 a blob of 117 bytes still fits m = 10, and 118 moves
    // on to m = 11. Past the largest k, or with a t that has no column, there is no row. The huge
    // lengths would give small numbers if a size in bits were allowed to wrap.
    const AutoCase cases[] = {
        {0, 1, 0x01},       {0, 32, 0x16},      {15, 1, 0x01},        {16, 1, 0x03},
        {1, 4, 0x07},       {0, 8, 0x0b},       {117, 8, 0x0b},       {118, 8, 0x0f},
        {244, 8, 0x0f},     {245, 8, 0x14},     {499, 8, 0x14},       {500, 8, 0x1a},
        {524265, 8, 0x50},  {524266, 8, 0},     {524200, 32, 0},      {524199, 32, 0x52},
        {0, 3, 0},          {0, 5, 0},          {0, 0, 0},            {1, 64, 0},
        {UINT64_MAX, 8, 0}, {1, UINT32_MAX, 0}, {UINT64_MAX / 8, 1, 0},
    };
    for (const AutoCase& c : cases) {
        const BchPoly* row = bch_auto_poly(c.blob_length, c.t);
        SCOPED_TRACE(testing::Message() << c.blob_length << " t " << c.t);
        if (c.id == 0) {
            EXPECT_EQ(row, nullptr);
        } else {
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->id, c.id);
        }
    }
    // The first cell of the column whose k holds the blob, for every cell edge.
    for (int c = 0; c < 6; ++c) {
        uint32_t t = 1u << c;
        for (int r = 0; r < 16; ++r) {
            uint32_t k = PUBLISHED_K[r][c];
            if (k == 0) continue;
            // A blob of exactly k bytes still fits, so the answer is this cell and not the next
            // larger m.
            const BchPoly* at = bch_auto_poly(k, t);
            ASSERT_NE(at, nullptr);
            EXPECT_EQ(at->m, r + BCH_MIN_M);
        }
    }
}

TEST(BchCatalogue, Fallback) {
    // Ids 77 to 82, the six rows of the largest field, m = 22, one for each t.
    const uint16_t expected[6] = {0x4d, 0x4e, 0x4f, 0x50, 0x51, 0x52};
    for (int c = 0; c < 6; ++c) {
        const BchPoly* row = bch_fallback_poly(1u << c);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->id, expected[c]);
    }
    EXPECT_EQ(bch_fallback_poly(0), nullptr);
    EXPECT_EQ(bch_fallback_poly(3), nullptr);
    EXPECT_EQ(bch_fallback_poly(64), nullptr);
}

TEST(BchCatalogue, EncodedSize) {
    // An empty blob still gets one codeword of parity: 7 bits, rounded up to a byte.
    EXPECT_EQ(bch_encoded_size(0, bch_poly_by_id(0x01)), 1u);
    EXPECT_EQ(bch_encoded_size(0, bch_poly_by_id(0x16)), 48u);
    // With k = 15, 100 bytes need 7 codewords at one parity byte each: 100 + 7 = 107. The last
    // codeword holds only 10 data bytes and is not padded.
    EXPECT_EQ(bch_encoded_size(100, bch_poly_by_id(0x01)), 107u);
    EXPECT_EQ(bch_encoded_size(16, bch_poly_by_id(0x01)), 18u);
    EXPECT_EQ(bch_encoded_size(117, bch_poly_by_id(0x0b)), 127u);
    EXPECT_EQ(bch_encoded_size(0, bch_poly_by_id(0x0b)), 10u);
    // One byte more than k = 524199, so a second codeword adds another 88 parity bytes: 524200 + 2
    // * 88 = 524376.
    EXPECT_EQ(bch_encoded_size(524200, bch_poly_by_id(0x52)), 524376u);
    EXPECT_EQ(bch_encoded_size(1, bch_poly_by_id(0x52)), 89u);
}

TEST(BchCatalogue, EncodedSizeSaturatesNearTwoToThe64) {
    for (const BchPoly& row : BCH_CATALOGUE) {
        // The true size does not fit in 64 bits, so the result sticks at the maximum instead of
        // wrapping to a small number.
        EXPECT_EQ(bch_encoded_size(UINT64_MAX, &row), UINT64_MAX);
        EXPECT_EQ(bch_encoded_size(UINT64_MAX - 1, &row), UINT64_MAX);
        // The largest length whose true size is representable is exact.
        uint64_t k = bch_data_bytes(&row);
        uint64_t pb = bch_parity_bytes(&row);
        // As many full codewords as fit below 2^64. Dividing first keeps this product and the
        // expected size below from overflowing.
        uint64_t length = UINT64_MAX / (k + pb) * k;
        uint64_t size = bch_encoded_size(length, &row);
        EXPECT_EQ(size, length / k * (k + pb));
        EXPECT_GE(size, length);
    }
    // A result never wraps below the blob length.
    for (uint64_t length = UINT64_MAX - 1000; length != 0; ++length) {
        // The loop ends when length itself wraps to 0, after testing the last 1001 values
        // including UINT64_MAX.
        EXPECT_GE(bch_encoded_size(length, bch_poly_by_id(0x02)), length);
    }
}

}  // namespace
