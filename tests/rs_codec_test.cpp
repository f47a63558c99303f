/*
 * Checks the Reed-Solomon block codec against a slow second implementation written here over the
 * arithmetic of gf256_reference.h. Encoded blocks are compared with long division, ref_codeword
 * feeding ref_block. Decoder tests mostly take a block from ref_block or rs_encode, change a
 * chosen number of bytes with damage, decode, and compare data, status and correction count with
 * what was put in. Output buffers and counters often start from marker values such as 0xEE, -5 or
 * -7, so a refused call that wrote something is noticed. Tests share no state: those that need
 * random data seed their own generator with a constant, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gf256_reference.h"
#include "rs/rs.h"
#include "rs/rs_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The 255-byte codeword of d data bytes by plain long division: data, zero
// fill, parity.
Bytes ref_codeword(const uint8_t* data, int d, int parity)
{
    // Outside the code's range there is no codeword to index.
    if (parity < 0 || parity >= 255 || d < 0 || d > 255 - parity) {
        // ADD_FAILURE records the failure without returning, which a fatal ASSERT could not do in
        // a function that returns a value. The empty result is the sign ref_block looks for before
        // it indexes from the end.
        ADD_FAILURE() << "no codeword of " << d << " data bytes with " << parity << " parity bytes";
        return {};
    }
    // Multiplies out the generator, one factor (x + root) per parity byte, so it ends monic with
    // g[parity] = 1. With parity 2 and roots 1 and 2, g goes {1,0,0}, {1,1,0}, {2,3,1}, that is
    // x^2 + 3x + 2.
    std::vector<uint8_t> g(parity + 1, 0);  // lowest degree first
    g[0] = 1;
    for (int i = 0; i < parity; ++i) {
        uint8_t root = ref_pow2(i);
        std::vector<uint8_t> next(parity + 1, 0);
        // Multiplying by (x + root) gives each coefficient root times itself plus its lower
        // neighbour. At j = i + 1 the old polynomial has no term yet, so only the neighbour
        // counts. Both are read from g, hence the separate next.
        for (int j = 0; j <= i + 1; ++j)
            next[j] = static_cast<uint8_t>((j <= i ? ref_mul(g[j], root) : 0) ^ (j > 0 ? g[j - 1] : 0));
        g = next;
    }
    int k = 255 - parity;
    Bytes w(255, 0);
    std::copy(data, data + d, w.begin());
    // Byte 0 is the highest coefficient. Each step would cancel w[r] through the leading 1 of g,
    // so j starts at 1 and w[r] keeps its quotient value, which the fill below removes. The
    // furthest write is (k - 1) + parity = 254, the last byte.
    for (int r = 0; r < k; ++r) {
        uint8_t f = w[r];
        if (f != 0)
            for (int j = 1; j <= parity; ++j)
                w[r + j] ^= ref_mul(f, g[parity - j]);
    }
    // Only the parity is kept from the division; data and zero fill are restored.
    std::fill(w.begin(), w.begin() + k, 0);
    std::copy(data, data + d, w.begin());
    return w;
}

// What the encoder must store for one block: data then parity.
Bytes ref_block(const uint8_t* data, int d, int parity)
{
    // The zero fill between data and parity takes part in the division but is not stored: with 3
    // data bytes and parity 8 the block is 11 bytes, cut from a codeword of 255.
    Bytes w = ref_codeword(data, d, parity);
    if (w.empty())
        return {};
    Bytes out(d + parity);
    std::copy(data, data + d, out.begin());
    std::copy(w.end() - parity, w.end(), out.begin() + d);
    return out;
}

// The block decoder step by step as the codec's contract describes it:
// Horner syndromes over the whole codeword, Berlekamp-Massey, Chien search
// over all 255 positions, Forney, zero-fill check, final syndromes.
int ref_decode_block(const Bytes& block, int d, int parity, Bytes* out, int* corrected)
{
    // Puts the unstored zeros back, so that each byte has the position, and with it the power of
    // x, it had when encoded. The block must hold exactly d + parity bytes.
    int k = 255 - parity;
    Bytes w(255, 0);
    std::copy(block.begin(), block.begin() + d, w.begin());
    std::copy(block.begin() + d, block.end(), w.begin() + k);
    // Evaluates the codeword at each root of the generator. A codeword is a multiple of the
    // generator, so all values are zero exactly when w is one. The lambda captures w by reference,
    // so the second call below sees the corrected bytes.
    auto syndromes = [&](uint8_t* s) {
        bool zero = true;
        for (int i = 0; i < parity; ++i) {
            uint8_t root = ref_pow2(i), acc = 0;
            for (uint8_t byte : w)
                acc = static_cast<uint8_t>(byte ^ ref_mul(acc, root));
            s[i] = acc;
            zero = zero && acc == 0;
        }
        return zero;
    };
    // The fixed arrays fit parity up to 32: 32 syndromes, and 33 coefficients for polynomials of
    // degree up to 32.
    uint8_t s[32];
    if (syndromes(s)) {
        out->assign(w.begin(), w.begin() + d);
        *corrected = 0;
        return 0;
    }
    // Berlekamp-Massey looks for the shortest recurrence that yields the syndromes; lambda is its
    // polynomial and length its order. b_poly and b keep lambda and the discrepancy from just
    // before the last length change, and m counts the steps since then.
    uint8_t lambda[33] = {1}, b_poly[33] = {1};
    int length = 0, m = 1;
    uint8_t b = 1;
    for (int r = 0; r < parity; ++r) {
        // The discrepancy is the gap between s[r] and what the current recurrence predicts. Zero
        // means lambda already explains this syndrome, so only the shift m grows.
        uint8_t delta = s[r];
        for (int j = 1; j <= length; ++j)
            delta ^= ref_mul(lambda[j], s[r - j]);
        if (delta == 0) {
            ++m;
            continue;
        }
        // lambda is changed in place just below, while a length change needs the polynomial as it
        // was, so it is copied first.
        uint8_t t[33];
        std::copy(lambda, lambda + 33, t);
        if (m <= parity)
            for (int j = 0; j <= parity - m; ++j)
                lambda[m + j] ^= ref_mul(ref_mul(delta, ref_inverse(b)), b_poly[j]);
        // The recurrence grows only if it is too short for the r + 1 syndromes seen. With length 0
        // and a first non-zero discrepancy at r = 0, it becomes 0 + 1 - 0 = 1.
        if (2 * length <= r) {
            length = r + 1 - length;
            std::copy(t, t + 33, b_poly);
            b = delta;
            m = 1;
        } else {
            ++m;
        }
    }
    // Locating an error and finding its value takes two syndromes, so parity 16 allows at most 8
    // errors. A longer recurrence means the damage is beyond that.
    if (length == 0 || length > parity / 2)
        return -1;
    // The evaluator polynomial is syndromes times lambda, cut off at x^parity.
    uint8_t omega[33] = {};
    for (int i = 0; i < parity; ++i)
        for (int j = 0; j <= i; ++j)
            omega[i] ^= ref_mul(lambda[j], s[i - j]);
    // In characteristic 2 the even terms of a derivative vanish and an odd term j simply moves to
    // j - 1, so no multiplication by j is needed.
    uint8_t derivative[33] = {};
    for (int j = 1; j <= length; j += 2)
        derivative[j - 1] = lambda[j];
    int roots = 0;
    for (int p = 0; p < 255; ++p) {
        // Position p holds the coefficient of x^(254 - p). The two exponents add up to 255, the
        // order of the field's multiplicative group, so x_inv is the inverse of x. At p = 254 the
        // remainder turns 255 into 0 and both are 1.
        uint8_t x = ref_pow2(254 - p), x_inv = ref_pow2((p + 1) % 255);
        if (ref_eval(lambda, 33, x_inv) != 0)
            continue;
        ++roots;
        // Forney's formula divides by the derivative, so a zero there has no answer, and a zero
        // evaluator would mean an error of value zero at a place just found to be wrong.
        uint8_t o = ref_eval(omega, parity, x_inv), l = ref_eval(derivative, length, x_inv);
        if (o == 0 || l == 0)
            return -1;
        // The extra factor x belongs to a generator whose roots start at power 0; with another
        // first root it would be a different power of x.
        w[p] ^= ref_mul(x, ref_mul(o, ref_inverse(l)));
    }
    // An error locator of degree length must have that many distinct roots among the 255
    // positions. Fewer means that it describes no real error pattern.
    if (roots != length)
        return -1;
    // The fill was zero by definition, so a correction that landed there proves the wrong codeword
    // was found, even though the syndromes would now be zero.
    for (int p = d; p < k; ++p)
        if (w[p] != 0)
            return -1;
    if (!syndromes(s))
        return -1;
    // Output is written only here and on the error-free path, so a return of -1 leaves both out
    // and corrected as the caller set them.
    out->assign(w.begin(), w.begin() + d);
    *corrected = roots;
    return 0;
}

// Takes one draw per byte from the caller's generator. An added or removed call therefore shifts
// every later draw in the same test.
Bytes random_data(std::mt19937_64& rng, std::size_t n)
{
    Bytes v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// Xors a random non-zero value into `count` distinct positions of block.
void damage(std::mt19937_64& rng, Bytes& block, int count)
{
    // Shuffling the indexes makes the positions distinct, and a value of 1 to 255 always changes
    // its byte, so exactly count bytes differ afterwards. count must not exceed the block's size,
    // or the loop reads past positions.
    std::vector<int> positions(block.size());
    for (std::size_t i = 0; i < positions.size(); ++i)
        positions[i] = static_cast<int>(i);
    std::shuffle(positions.begin(), positions.end(), rng);
    for (int e = 0; e < count; ++e)
        block[positions[e]] ^= static_cast<uint8_t>(1 + rng() % 255);
}

// Counts differing positions over the length of a; b must be at least as long.
int hamming(const Bytes& a, const Bytes& b)
{
    int n = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        n += a[i] != b[i];
    return n;
}

// The parities that the encoder and decoder accept apart from 0, which means no coding and has
// tests of its own. They are even because each correctable error uses up two parity bytes.
const int ALL_PARITIES[] = {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32};

// ---- Sizes and levels ----

TEST(RsSizes, ParityForLevel)
{
    EXPECT_EQ(rs_parity_for_level(0), 0);
    EXPECT_EQ(rs_parity_for_level(1), 8);
    EXPECT_EQ(rs_parity_for_level(2), 16);
    EXPECT_EQ(rs_parity_for_level(3), 24);
    EXPECT_EQ(rs_parity_for_level(4), 32);
    // Levels past 4 give -1 and not 0, since 0 is the valid answer for level 0.
    EXPECT_EQ(rs_parity_for_level(5), -1);
    EXPECT_EQ(rs_parity_for_level(UINT_MAX), -1);
}

TEST(RsSizes, EncodedSize)
{
    EXPECT_EQ(rs_encoded_size(1000, 16), 1080u);   // 4 x 239 + 44
    EXPECT_EQ(rs_encoded_size(1000, 0), 1000u);
    EXPECT_EQ(rs_encoded_size(0, 16), 0u);
    // With parity 16 a block takes 239 data bytes. One byte more opens a second block with 16
    // parity bytes of its own, so 240 becomes 272.
    EXPECT_EQ(rs_encoded_size(239, 16), 255u);
    EXPECT_EQ(rs_encoded_size(240, 16), 240u + 32u);
    EXPECT_EQ(rs_encoded_size(1, 32), 33u);
    // A refused parity gives 0, the same value as an empty payload, so the result alone does not
    // tell the two apart.
    for (int bad : {1, 7, 33, 34, 64, -2, -1})
        EXPECT_EQ(rs_encoded_size(1000, bad), 0u) << bad;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Huge sizes saturate instead of wrapping round to a small number.
    EXPECT_EQ(rs_encoded_size(max, 32), max);
    EXPECT_EQ(rs_encoded_size(max - 1000, 8), max);
    // Without parity nothing is added, so here the maximum is the exact size and not a saturated
    // one.
    EXPECT_EQ(rs_encoded_size(max, 0), max);
    // Large sizes that fit are computed exactly.
    uint64_t size = 223ull * 1000000000000ull;
    // 223 is the data length of a block with parity 32, so the size is exactly 10^12 full blocks,
    // each adding 32 bytes.
    EXPECT_EQ(rs_encoded_size(size, 32), size + 32ull * 1000000000000ull);
}

// ---- Encoding ----

TEST(RsEncode, AbcCheckValue)
{
    // Bytes written out by hand tie the codec and the reference to one fixed result. Comparing
    // them only with each other would miss a change that moved both alike, such as one in shared
    // arithmetic.
    const uint8_t abc[] = {'a', 'b', 'c'};
    const Bytes expected = {0x61, 0x62, 0x63, 0x98, 0xfd, 0x28, 0xda, 0x45, 0xee, 0x27, 0x7b};
    Bytes out(11, 0xAA);
    ASSERT_EQ(rs_encode_block(abc, 3, 8, out.data()), 0);
    EXPECT_EQ(out, expected);
    Bytes whole(rs_encoded_size(3, 8));
    EXPECT_EQ(rs_encode(abc, 3, 8, whole.data()), 11u);
    EXPECT_EQ(whole, expected);
    EXPECT_EQ(ref_block(abc, 3, 8), expected);
}

TEST(RsEncode, MatchesLongDivisionForEveryParityAndLength)
{
    std::mt19937_64 rng(11);
    for (int parity : ALL_PARITIES) {
        int k = 255 - parity;
        // Goes one by one near both ends, where short data and short fill are handled, and by 7
        // between. For k = 239 that is 0 to 8, then 15, 22 and so on to 232, then each length to
        // 239.
        for (int d = 0; d <= k; d += (d < 8 || d > k - 8) ? 1 : 7) {
            Bytes data = random_data(rng, d);
            Bytes out(d + parity);
            ASSERT_EQ(rs_encode_block(data.data(), d, parity, out.data()), 0);
            ASSERT_EQ(out, ref_block(data.data(), d, parity)) << "P=" << parity << " d=" << d;
        }
    }
}

// Every kernel the CPU can run gives the reference parity, for every lane
// count, stride and length, with and without zero fill.
TEST(RsEncode, EveryKernelMatchesReference)
{
    struct Kernel {
        const char* name;
        RsParityKernel fn;
        int min_parity, max_parity;
    };
    std::vector<Kernel> kernels = {{"portable", rs_parity_portable, 2, 32}};
#if defined(__x86_64__)
    // SSE2 is part of the x86-64 baseline and needs no CPU check, unlike the two below. The parity
    // ranges limit each kernel to the sizes it is called with here; the loop skips the others.
    kernels.push_back({"sse2", rs_parity_sse2, 2, 16});
    if (__builtin_cpu_supports("ssse3"))
        kernels.push_back({"ssse3", rs_parity_ssse3, 18, 32});
    if (__builtin_cpu_supports("avx2"))
        kernels.push_back({"avx2", rs_parity_avx2, 18, 32});
#endif
    std::mt19937_64 rng(12);
    for (int parity : ALL_PARITIES) {
        const RsParityTable& table = rs_parity_table(parity);
        int k = 255 - parity;
        for (int trial = 0; trial < 12; ++trial) {
            // The first three trials fix d at 0, k / 2 and k, so that all fill, about half fill
            // and no fill are certain to occur; the rest are random.
            int d = trial < 3 ? std::min(k, trial * k / 2) : static_cast<int>(rng() % (k + 1));
            int count = 1 + static_cast<int>(rng() % RS_LANES);
            // A stride up to 4 bytes longer than d leaves gaps between lanes, so a kernel that
            // stepped by d would read the wrong data.
            std::size_t stride = d + rng() % 5;
            Bytes data = random_data(rng, stride * count + 4);
            for (const Kernel& kernel : kernels) {
                if (parity < kernel.min_parity || parity > kernel.max_parity)
                    continue;
                uint8_t out[RS_LANES][RS_MAX_PARITY];
                kernel.fn(table, data.data(), stride, count, d, k - d, out);
                for (int b = 0; b < count; ++b) {
                    // Lanes must not affect one another: each is compared with a codeword computed
                    // from its own data alone.
                    Bytes w = ref_codeword(data.data() + b * stride, d, parity);
                    ASSERT_EQ(Bytes(out[b], out[b] + parity), Bytes(w.begin() + k, w.end()))
                        << kernel.name << " P=" << parity << " d=" << d << " lane " << b << "/"
                        << count;
                }
            }
        }
    }
}

TEST(RsEncode, PayloadLayoutKAndKPlusOne)
{
    std::mt19937_64 rng(13);
    for (int parity : {8, 16, 24, 32}) {
        int k = 255 - parity;
        Bytes payload = random_data(rng, k + 1);

        Bytes one(rs_encoded_size(k, parity));
        ASSERT_EQ(one.size(), 255u);
        EXPECT_EQ(rs_encode(payload.data(), k, parity, one.data()), 255u);
        EXPECT_EQ(one, ref_block(payload.data(), k, parity));

        Bytes two(rs_encoded_size(k + 1, parity));
        // One byte past a full block costs a whole second parity. For parity 8, k is 247 and the
        // total is 248 + 16 = 264: a block of 255 and one of 9.
        ASSERT_EQ(two.size(), static_cast<std::size_t>(k + 1 + 2 * parity));
        EXPECT_EQ(rs_encode(payload.data(), k + 1, parity, two.data()), two.size());
        Bytes expected = ref_block(payload.data(), k, parity);
        Bytes tail = ref_block(payload.data() + k, 1, parity);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(two, expected);
    }
}

TEST(RsEncode, LongPayloadIsBlockAfterBlock)
{
    std::mt19937_64 rng(14);
    for (int parity : ALL_PARITIES) {
        int k = 255 - parity;
        uint64_t size = 19 * k + 77;  // several lane groups and a short tail
        Bytes payload = random_data(rng, size);
        Bytes out(rs_encoded_size(size, parity));
        ASSERT_EQ(rs_encode(payload.data(), size, parity, out.data()), out.size());
        Bytes expected;
        // The payload advances by k while the output advances by 255, so the expected bytes are
        // built by appending blocks. The last one holds the 77 left over and is not padded.
        for (uint64_t at = 0; at < size; at += k) {
            int d = static_cast<int>(std::min<uint64_t>(k, size - at));
            Bytes block = ref_block(payload.data() + at, d, parity);
            expected.insert(expected.end(), block.begin(), block.end());
        }
        ASSERT_EQ(out, expected) << "P=" << parity;
    }
}

TEST(RsEncode, ParityZeroAndEmptyPayload)
{
    const Bytes payload = {1, 2, 3, 4, 5};
    Bytes out(5, 0);
    EXPECT_EQ(rs_encode(payload.data(), 5, 0, out.data()), 5u);
    EXPECT_EQ(out, payload);
    Bytes block(5, 0);
    EXPECT_EQ(rs_encode_block(payload.data(), 5, 0, block.data()), 0);
    EXPECT_EQ(block, payload);

    // An empty payload has no blocks and so no parity either; the marker bytes show that nothing
    // was written.
    Bytes untouched(4, 0xEE);
    EXPECT_EQ(rs_encode(payload.data(), 0, 16, untouched.data()), 0u);
    EXPECT_EQ(untouched, Bytes(4, 0xEE));
}

TEST(RsEncode, RefusesBadParityAndLength)
{
    // The buffers are longer than the longest length asked for, 256, so even a refusal that failed
    // to happen would stay inside them.
    Bytes data(300, 7), out(300, 0xEE);
    for (int bad : {1, 15, 33, 34, -2})
        EXPECT_EQ(rs_encode_block(data.data(), 10, bad, out.data()), -1) << bad;
    EXPECT_EQ(rs_encode_block(data.data(), 248, 8, out.data()), -1);  // k = 247
    EXPECT_EQ(rs_encode_block(data.data(), 224, 32, out.data()), -1);
    EXPECT_EQ(rs_encode_block(data.data(), 256, 0, out.data()), -1);  // k = 255 without parity too
    // This call succeeds and writes, so it gets a buffer of its own; out must keep its markers for
    // the final check.
    Bytes full(255, 0);
    EXPECT_EQ(rs_encode_block(data.data(), 255, 0, full.data()), 0);
    EXPECT_EQ(full, Bytes(255, 7));
    EXPECT_EQ(rs_encode_block(data.data(), -1, 8, out.data()), -1);
    // The payload call reports refusal as 0, the number of bytes written, where the block call
    // returns -1.
    for (int bad : {3, 40, -8})
        EXPECT_EQ(rs_encode(data.data(), 100, bad, out.data()), 0u) << bad;
    EXPECT_EQ(out, Bytes(300, 0xEE));
}

// ---- Decoding ----

TEST(RsDecode, ParityZeroAndEmptyPayload)
{
    const Bytes stored = {9, 8, 7};
    Bytes out(3, 0);
    int corrected = -5;
    EXPECT_EQ(rs_decode(stored.data(), 3, 3, 0, out.data(), &corrected), 0);
    EXPECT_EQ(out, stored);
    EXPECT_EQ(corrected, 0);
    // Even without parity the stored size must match the payload size exactly; 3 stored bytes for
    // 2 of payload are refused.
    EXPECT_EQ(rs_decode(stored.data(), 3, 2, 0, out.data(), &corrected), -1);

    corrected = -5;
    EXPECT_EQ(rs_decode_block(stored.data(), 3, 3, 0, out.data(), &corrected), 0);
    EXPECT_EQ(corrected, 0);
    EXPECT_EQ(rs_decode_block(stored.data(), 3, 2, 0, out.data(), &corrected), -1);

    corrected = -5;
    Bytes none(1, 0xEE);
    EXPECT_EQ(rs_decode(stored.data(), 0, 0, 16, none.data(), &corrected), 0);
    EXPECT_EQ(corrected, 0);
    EXPECT_EQ(none, Bytes(1, 0xEE));
    // An empty payload has a stored size of 0, so leftover stored bytes are an error and not
    // ignored.
    EXPECT_EQ(rs_decode(stored.data(), 3, 0, 16, none.data(), &corrected), -1);
    EXPECT_EQ(rs_decode(stored.data(), 0, 0, 16, none.data(), nullptr), 0);
}

TEST(RsDecode, RefusesBadSizesAndParities)
{
    std::mt19937_64 rng(21);
    Bytes payload = random_data(rng, 1000);
    Bytes stored(rs_encoded_size(1000, 16));
    rs_encode(payload.data(), 1000, 16, stored.data());
    Bytes out(1000, 0xEE);
    int corrected = -5;
    EXPECT_EQ(rs_decode(stored.data(), stored.size() - 1, 1000, 16, out.data(), &corrected), -1);
    EXPECT_EQ(rs_decode(stored.data(), stored.size() + 1, 1000, 16, out.data(), &corrected), -1);
    // 999 bytes would be stored in 999 + 5 x 16 = 1079, one less than the 1080 given.
    EXPECT_EQ(rs_decode(stored.data(), stored.size(), 999, 16, out.data(), &corrected), -1);
    for (int bad : {1, 17, 34, -16})
        EXPECT_EQ(rs_decode(stored.data(), stored.size(), 1000, bad, out.data(), &corrected), -1);
    // A payload size whose stored size saturates is refused, never looped over.
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // The stored size passed is the very value the saturated size takes, so comparing the two for
    // equality would not be enough to refuse it.
    EXPECT_EQ(rs_decode(stored.data(), max, max - 100, 16, out.data(), &corrected), -1);
    EXPECT_EQ(out, Bytes(1000, 0xEE));

    // Blocks: size must be d + P, d at most k.
    EXPECT_EQ(rs_decode_block(stored.data(), 255, 239, 16, out.data(), &corrected), 0);
    EXPECT_EQ(corrected, 0);
    corrected = -5;
    EXPECT_EQ(rs_decode_block(stored.data(), 254, 239, 16, out.data(), &corrected), -1);
    // From here on most sizes do add up to d + P, so the refusal has to come from the range
    // checks: 240 is over k, 34 is no valid parity and -1 is no length.
    EXPECT_EQ(rs_decode_block(stored.data(), 256, 240, 16, out.data(), &corrected), -1);
    EXPECT_EQ(rs_decode_block(stored.data(), 255, 239, 15, out.data(), &corrected), -1);
    EXPECT_EQ(rs_decode_block(stored.data(), 289, 255, 34, out.data(), &corrected), -1);
    EXPECT_EQ(rs_decode_block(stored.data(), 15, -1, 16, out.data(), &corrected), -1);
    // INT_MAX + 16 wrapped to 32 bits is INT_MIN + 15, so a size check done in plain int
    // arithmetic could take these arguments for consistent.
    EXPECT_EQ(rs_decode_block(stored.data(), INT_MIN + 15, INT_MAX, 16, out.data(), &corrected), -1);
    EXPECT_EQ(corrected, -5);
}

// Holding the array in a struct lets it be returned by value. A range-for over the member of the
// returned temporary keeps the whole struct alive for the loop.
struct Lengths {
    int d[4];
};

Lengths block_lengths(int parity)
{
    int k = 255 - parity;
    // Two very short blocks, a half-full one and a full one without fill: 1, 5, 119 and 239 for
    // parity 16.
    return {{1, 5, k / 2, k}};
}

// Up to P/2 damaged bytes anywhere in the stored block (data or parity) are
// repaired and counted exactly.
TEST(RsDecode, CorrectsUpToHalfTheParity)
{
    std::mt19937_64 rng(22);
    for (int parity : ALL_PARITIES) {
        for (int d : block_lengths(parity).d) {
            for (int errors = 0; errors <= parity / 2; ++errors) {
                for (int trial = 0; trial < 12; ++trial) {
                    Bytes data = random_data(rng, d);
                    // The block comes from the reference and not from rs_encode, so this test
                    // judges the decoder without relying on the encoder.
                    Bytes block = ref_block(data.data(), d, parity);
                    damage(rng, block, errors);
                    Bytes out(d, 0xEE);
                    int corrected = -1;
                    ASSERT_EQ(rs_decode_block(block.data(), d + parity, d, parity, out.data(),
                                              &corrected),
                              0)
                        << "P=" << parity << " d=" << d << " errors=" << errors;
                    ASSERT_EQ(out, data);
                    ASSERT_EQ(corrected, errors);
                }
            }
        }
    }
}

// One error more than the code can take: the block fails, or (rarely) the
// decoder lands on another codeword. Then the output must really be that
// codeword's data: re-encoded, it lies exactly `corrected` <= P/2 positions
// from what was received, and its zero fill is untouched.
TEST(RsDecode, BeyondCapacityFailsOrLandsOnAnotherCodeword)
{
    std::mt19937_64 rng(23);
    for (int parity : ALL_PARITIES) {
        int trials = 0, miscorrections = 0;
        for (int d : block_lengths(parity).d) {
            for (int trial = 0; trial < 150; ++trial) {
                Bytes data = random_data(rng, d);
                Bytes block = ref_block(data.data(), d, parity);
                damage(rng, block, std::min(parity / 2 + 1, d + parity));
                Bytes out(d, 0xEE);
                int corrected = -7;
                ++trials;
                if (rs_decode_block(block.data(), d + parity, d, parity, out.data(), &corrected) != 0) {
                    EXPECT_EQ(corrected, -7);
                    continue;
                }
                ++miscorrections;
                // The block is P/2 + 1 changes away from its own codeword, while an accepted
                // result lies within P/2 of what was received, so the two cannot be the same.
                ASSERT_NE(out, data) << "more errors than the code takes cannot decode right";
                ASSERT_GE(corrected, 1);
                ASSERT_LE(corrected, parity / 2);
                Bytes codeword = ref_codeword(out.data(), d, parity);
                ASSERT_TRUE(ref_is_codeword(codeword, parity));
                Bytes reencoded = ref_block(out.data(), d, parity);
                // Only stored bytes are compared here. If the count included a correction inside
                // the fill, it would exceed this distance.
                ASSERT_EQ(hamming(reencoded, block), corrected) << "P=" << parity << " d=" << d;
            }
        }
        // Miscorrection odds fall roughly as 1 / t!; tiny codes miscorrect often.
        if (parity >= 16) {
            // Each parity has 4 lengths x 150 = 600 trials. From 16 up one miscorrection is
            // tolerated, from 8 to 14 one trial in ten, and below 8 no limit is set.
            EXPECT_LE(miscorrections, 1) << "P=" << parity << " of " << trials;
        } else if (parity >= 8) {
            EXPECT_LE(miscorrections * 10, trials) << "P=" << parity << " of " << trials;
        }
        RecordProperty("miscorrections_P" + std::to_string(parity), miscorrections);
    }
}

// A short block whose nearest codeword has a non-zero byte in the zero fill
// must fail: the fill is never stored, so the decoder may not "repair" it.
TEST(RsDecode, RefusesCorrectionIntoTheZeroFill)
{
    std::mt19937_64 rng(24);
    for (int parity : {2, 8, 16, 32}) {
        int k = 255 - parity;
        // d stays below k because the fill position is drawn modulo k - d, which would be zero for
        // a full block. k - 1 leaves a single place of fill.
        for (int d : {1, 10, k - 1}) {
            // The non-zero fill byte is itself one error to the decoder, so extra stops at P/2 -
            // 1. The total stays within capacity, and the only codeword in reach is the one that
            // must be refused.
            for (int extra = 0; extra < parity / 2; ++extra) {
                // A codeword over k data bytes that is zero in the fill except at one place.
                Bytes message(k, 0);
                for (int i = 0; i < d; ++i)
                    message[i] = static_cast<uint8_t>(rng());
                int fill_position = d + static_cast<int>(rng() % (k - d));
                message[fill_position] = static_cast<uint8_t>(1 + rng() % 255);
                // Encoding all k bytes as data makes the parity account for the non-zero fill
                // byte, which is then left out of the block.
                Bytes w = ref_codeword(message.data(), k, parity);
                Bytes block(w.begin(), w.begin() + d);
                block.insert(block.end(), w.begin() + k, w.end());
                // More damage inside the stored bytes, still within capacity.
                damage(rng, block, extra);
                Bytes out(d, 0xEE);
                int corrected = -7;
                EXPECT_EQ(rs_decode_block(block.data(), d + parity, d, parity, out.data(), &corrected),
                          -1)
                    << "P=" << parity << " d=" << d << " extra=" << extra;
                EXPECT_EQ(corrected, -7);
            }
        }
    }
}

// The fast decoder (clean check by re-encoding, syndromes from the remainder,
// table-driven Chien search) decides exactly as the step-by-step decoder, on
// damage within and beyond capacity, full and short blocks.
TEST(RsDecode, AgreesWithStepByStepDecoder)
{
    std::mt19937_64 rng(27);
    for (int parity : {2, 4, 8, 16, 24, 32}) {
        for (int d : block_lengths(parity).d) {
            for (int trial = 0; trial < 40; ++trial) {
                Bytes data = random_data(rng, d);
                Bytes block = ref_block(data.data(), d, parity);
                int errors = parity / 2 + static_cast<int>(rng() % 3);  // t, t + 1, t + 2
                damage(rng, block, std::min(errors, d + parity));
                Bytes expected_out, out(d);
                int expected_count = -1, count = -1;
                int expected = ref_decode_block(block, d, parity, &expected_out, &expected_count);
                int status = rs_decode_block(block.data(), d + parity, d, parity, out.data(), &count);
                ASSERT_EQ(status, expected) << "P=" << parity << " d=" << d;
                // After a failure expected_out is still empty and the counts are untouched, so
                // only the status can be compared.
                if (status == 0) {
                    ASSERT_EQ(out, expected_out);
                    ASSERT_EQ(count, expected_count);
                }
            }
        }
    }
}

TEST(RsDecode, WholePayloadSumsCorrectionsAndFailsOnOneBadBlock)
{
    std::mt19937_64 rng(25);
    for (int parity : {8, 16, 24, 32}) {
        int k = 255 - parity;
        uint64_t size = 21 * k + 100;
        Bytes payload = random_data(rng, size);
        Bytes stored(rs_encoded_size(size, parity));
        ASSERT_EQ(rs_encode(payload.data(), size, parity, stored.data()), stored.size());

        Bytes damaged = stored;
        int expected = 0;
        // Full blocks are 255 bytes apart and the tail is shorter. The error count runs through 0
        // to P/2 and starts again: with parity 8 the 22 blocks get 0, 1, 2, 3, 4, 0 and so on, 41
        // in all.
        for (uint64_t at = 0, b = 0; at < damaged.size(); at += 255, ++b) {
            uint64_t length = std::min<uint64_t>(255, damaged.size() - at);
            Bytes block(damaged.begin() + at, damaged.begin() + at + length);
            int errors = static_cast<int>(b % (parity / 2 + 1));
            damage(rng, block, errors);
            expected += errors;
            std::copy(block.begin(), block.end(), damaged.begin() + at);
        }
        Bytes out(size);
        int corrected = -1;
        ASSERT_EQ(rs_decode(damaged.data(), damaged.size(), size, parity, out.data(), &corrected), 0);
        EXPECT_EQ(out, payload);
        EXPECT_EQ(corrected, expected);
        ASSERT_EQ(rs_decode(damaged.data(), damaged.size(), size, parity, out.data(), nullptr), 0);

        // Wreck one block in the middle beyond repair (check that this very
        // pattern fails on its own first).
        Bytes wrecked = stored;
        uint64_t at = 9 * 255;
        for (;;) {
            // Each attempt starts again from the undamaged block; damaging the same copy
            // repeatedly would pile up more than P/2 + 1 errors.
            Bytes block(stored.begin() + at, stored.begin() + at + 255);
            damage(rng, block, parity / 2 + 1);
            Bytes scratch(k);
            if (rs_decode_block(block.data(), 255, k, parity, scratch.data(), nullptr) != 0) {
                std::copy(block.begin(), block.end(), wrecked.begin() + at);
                break;
            }
        }
        corrected = -7;
        // The other 21 blocks are intact, yet the whole call fails and leaves the count unset, so
        // no partial sum is reported.
        EXPECT_EQ(rs_decode(wrecked.data(), wrecked.size(), size, parity, out.data(), &corrected), -1);
        EXPECT_EQ(corrected, -7);
    }
}

TEST(RsDecode, ShortTailBlockRoundTrip)
{
    std::mt19937_64 rng(26);
    for (int parity : ALL_PARITIES) {
        int k = 255 - parity;
        for (uint64_t size : {uint64_t(1), uint64_t(k - 1), uint64_t(k), uint64_t(k + 1),
                              uint64_t(8 * k + 3), uint64_t(17 * k)}) {
            Bytes payload = random_data(rng, size);
            Bytes stored(rs_encoded_size(size, parity));
            ASSERT_EQ(rs_encode(payload.data(), size, parity, stored.data()), stored.size());
            // A size that is a multiple of k ends in a full block, not an empty one. For parity
            // 16, size 240 has a tail of 1 and a last block of 17 bytes, while 17 x 239 has a tail
            // of 239 and a last block of 255.
            uint64_t tail = size % k != 0 ? size % k : k;
            Bytes last(stored.end() - (tail + parity), stored.end());
            damage(rng, last, parity / 2);
            std::copy(last.begin(), last.end(), stored.end() - last.size());
            Bytes out(size);
            int corrected = -1;
            ASSERT_EQ(rs_decode(stored.data(), stored.size(), size, parity, out.data(), &corrected), 0)
                << "P=" << parity << " size=" << size;
            EXPECT_EQ(out, payload);
            EXPECT_EQ(corrected, parity / 2);
        }
    }
}

TEST(RsDecode, CorrectedSumSaturates)
{
    EXPECT_EQ(rs_add_corrected(5, 16), 21);
    // The first sum reaches INT_MAX exactly; the next would pass it by one, which is signed
    // overflow if added plainly, and is held at INT_MAX instead.
    EXPECT_EQ(rs_add_corrected(INT_MAX - 16, 16), INT_MAX);
    EXPECT_EQ(rs_add_corrected(INT_MAX - 15, 16), INT_MAX);
    EXPECT_EQ(rs_add_corrected(INT_MAX, 1), INT_MAX);
}

}  // namespace
