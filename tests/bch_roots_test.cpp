// Root search of the error locator, and the decoder and candidate search
// built on it, against straightforward references: the marked positions by
// evaluating the locator at every position, the general Berlekamp-Massey as
// written, and the decoder and candidate search as written, flipping bits in
// copies of the codeword and walking positions one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_code.h"
#include "bch/bch_decoder.h"
#include "bch/bch_locator.h"
#include "bch/bch_roots.h"
#include "bch/bch_search.h"
#include "bch/gf.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Positions = std::vector<uint64_t>;
using Poly = std::vector<uint32_t>;  // index = degree

const BchPoly* row(uint16_t id) { return bch_poly_by_id(id); }

// Bits count from the most significant end of a byte: j = 10 is byte 1, mask 0x20. Flipping the
// same j twice restores the byte, so lists of error positions must be free of repeats.
void flip(Bytes& bytes, uint64_t j) { bytes[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8)); }

// Products here are worked out from prim and m alone, so a wrong table entry in gf cannot carry
// over into the references' multiplications.
uint32_t mul(uint32_t a, uint32_t b, const GfTables* gf) { return gf_mul_plain(a, b, gf->prim, gf->m); }

// Square and multiply: a runs through a, a^2, a^4 and so on, and r collects the powers whose bit
// is set in e. For e = 5 (binary 101) r becomes a, then a * a^4. An exponent of 0 gives 1.
uint32_t power(uint32_t a, uint64_t e, const GfTables* gf) {
    uint32_t r = 1;
    for (; e != 0; e >>= 1, a = mul(a, a, gf)) {
        if (e & 1) r = mul(r, a, gf);
    }
    return r;
}

// The nonzero elements form a group of order n, so a^(n-1) * a = 1. The argument must not be zero;
// Berlekamp-Massey below keeps to that, as its b starts at 1 and is replaced by nonzero
// discrepancies alone.
uint32_t inverse(uint32_t a, const GfTables* gf) { return power(a, gf->n - 1, gf); }

// Locator of bit j of an N-bit codeword: alpha^(N-1-j).
uint32_t locator(uint64_t j, uint64_t N, const GfTables* gf) { return gf->exp[(N - 1 - j) % gf->n]; }

// ---- references ----

// Every j < N with Lambda(alpha^(j-(N-1))) = 0, by Horner's rule at each one.
Positions marked_by_evaluation(const Poly& lambda, uint64_t N, const GfTables* gf) {
    // The loop visits j in rising order, so the result is sorted. The comparisons with the
    // library's output rely on that order.
    Positions found;
    // This is -(N-1) mod n, kept in 1..n so that j + shift stays positive in unsigned arithmetic.
    // With n = 127 and N = 40 it is 88: j = 0 gives alpha^88 = alpha^-39, and j = 39 gives
    // exponent 127 mod 127 = 0, so x = 1.
    const uint64_t shift = gf->n - (N - 1) % gf->n;
    for (uint64_t j = 0; j < N; ++j) {
        const uint32_t x = gf->exp[(j + shift) % gf->n];
        uint32_t v = 0;
        // The test and decrement in one step let the unsigned index run down through 0 without
        // wrapping inside the body. An empty lambda would leave v at 0 and mark all positions, so
        // callers must reject that case first.
        for (size_t i = lambda.size(); i-- > 0;) v = mul(v, x, gf) ^ lambda[i];
        if (v == 0) found.push_back(j);
    }
    return found;
}

// The walk over every position; the evaluation above is the reference for
// it, and it stands in for that evaluation where N runs into millions.
Positions marked_by_walk(const Poly& lambda, uint64_t N, const GfTables* gf) {
    // Room for 32 is enough because a nonzero polynomial of degree at most 32 has at most 32
    // roots, provided N does not exceed n, where positions would start to share a root.
    uint64_t out[32];
    int n = bch_locator_positions_chien(lambda.data(), static_cast<int>(lambda.size()) - 1, N, gf, out);
    return Positions(out, out + n);
}

using RootReference = Positions (*)(const Poly&, uint64_t, const GfTables*);

// Berlekamp-Massey as written, every step, with products by shift-and-add.
Poly reference_berlekamp_massey(const uint32_t* s, int t, const GfTables* gf, int* L_out) {
    // C is the current connection polynomial and B the one from before the last length change.
    // Both keep coefficients 0 to 32; the length L may still grow past 32, and then higher terms
    // are dropped and the polynomial is not handed out.
    std::vector<uint32_t> C(33, 0), B(33, 0);
    C[0] = B[0] = 1;
    int L = 0, shift = 1;
    uint32_t b = 1;
    for (int r = 0; r < 2 * t; ++r) {
        uint32_t d = s[r];
        // The discrepancy is what the current recurrence gets wrong at s[r]. L never exceeds r
        // here, so s[r - i] stays inside the array, and the minimum keeps C[i] inside its 33
        // entries once L has passed 32.
        for (int i = 1; i <= std::min(L, 32); ++i) d ^= mul(C[i], s[r - i], gf);
        if (d == 0) {
            ++shift;
            continue;
        }
        // C is about to change, but a length change needs its old value as the next B, so the copy
        // has to come first.
        std::vector<uint32_t> T = C;
        // Scaling B by d / b and moving it up by shift places cancels the discrepancy exactly.
        // Subtraction is XOR in a field of characteristic 2.
        uint32_t q = mul(d, inverse(b, gf), gf);
        for (int j = shift; j <= 32; ++j) C[j] ^= mul(q, B[j - shift], gf);
        // The length grows only when the recurrence is too short for the r + 1 values seen. A
        // nonzero d at r = 0 gives L = 1; at r = 2 with L = 1 the new length is 2. Otherwise only
        // shift moves on, counting the steps since B was saved.
        if (2 * L <= r) {
            L = r + 1 - L;
            B = T;
            b = d;
            shift = 1;
        } else {
            ++shift;
        }
    }
    *L_out = L;
    // An empty result marks a length that does not fit. Otherwise the result has L + 1 entries
    // even if the top ones are zero, so the true degree can be lower than L.
    if (L > 32) return {};
    return Poly(C.begin(), C.begin() + L + 1);
}

Bytes remainder_of(const Bytes& cw, uint64_t c, const BchPoly* p) {
    // The codeword is laid out as c data bytes followed directly by the parity bytes, and c may be
    // shorter than the code's full data length. A zero remainder is the test for a valid codeword
    // used by all the references.
    const BchCode* code = bch_code_shared(p);
    Bytes rem(code->parity_bytes);
    bch_remainder(cw.data(), c, cw.data() + c, code, rem.data());
    return rem;
}

bool is_zero(const Bytes& b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// Positions the stages mark in a codeword, or -1 for a locator degree outside
// 1..max_degree; 0 when the remainder is zero. L in *L_out.
int reference_locate(const Bytes& cw, uint64_t c, const BchPoly* p, int max_degree, RootReference roots,
                     Positions& found, int* L_out) {
    Bytes rem = remainder_of(cw, c, p);
    *L_out = 0;
    // This return leaves *L_out at 0. A damaged word whose locator marks no position also returns
    // 0 but with L above 0, so callers must look at both values to tell them apart.
    if (is_zero(rem)) return 0;
    const GfTables* gf = gf_tables_get(p->m);
    // 2t syndromes are needed, so 64 entries cover codes up to t = 32.
    uint32_t s[64];
    bch_syndromes(rem.data(), p->parity_bits, p->t, gf, s);
    Poly lambda = reference_berlekamp_massey(s, p->t, gf, L_out);
    // This check must stand before the root search: for L above 32 lambda is empty, and the walk
    // would be given degree -1.
    if (*L_out < 1 || *L_out > max_degree) return -1;
    found = roots(lambda, 8 * c + p->parity_bits, gf);
    return static_cast<int>(found.size());
}

// Equality compares all three fields, so failures have to be brought to one form, count 0 and no
// data, before results from the two decoders can be compared.
struct Decoded {
    int rc;
    int32_t count;
    Bytes data;
    bool operator==(const Decoded&) const = default;
};

// The codeword decoder as written: flip the marked bits in a copy and accept
// it when its remainder is then zero.
Decoded reference_decode(const Bytes& cw, uint64_t c, const BchPoly* p, RootReference roots) {
    Positions found;
    int L = 0;
    int k = reference_locate(cw, c, p, p->t, roots, found, &L);
    if (k == 0 && L == 0) return {0, 0, Bytes(cw.begin(), cw.begin() + c)};
    // A locator that can be trusted has as many distinct roots inside the codeword as its length
    // L. Roots outside it, repeated roots or a rootless factor make k smaller than L, and the word
    // is refused.
    if (k < 0 || k != L) return {-1, 0, {}};
    Bytes work = cw;
    for (uint64_t j : found) flip(work, j);
    // L matching roots do not by themselves prove a codeword, so the corrected copy is checked
    // again before its data is given out.
    if (!is_zero(remainder_of(work, c, p))) return {-1, 0, {}};
    return {0, L, Bytes(work.begin(), work.begin() + c)};
}

Decoded library_decode(const Bytes& cw, uint64_t c, const BchPoly* p) {
    // The extra byte keeps the buffer non-empty when c is 0.
    Bytes out(c + 1, 0xEE);
    // A value no decode can produce: if a successful call left the count unset, the comparison
    // with the reference would show -7.
    int32_t count = -7;
    int rc = bch_decode_codeword(cw.data(), cw.size(), c, p, out.data(), &count);
    if (rc != 0) return {rc, 0, {}};
    return {rc, count, Bytes(out.begin(), out.begin() + c)};
}

// bch_find_error_positions as written.
int reference_find(const Bytes& cw, uint64_t c, const BchPoly* p, RootReference roots, Positions& found) {
    int L = 0;
    // The degree limit is 32 here, not t, so positions are reported even where the decoder would
    // refuse.
    int k = reference_locate(cw, c, p, 32, roots, found, &L);
    if (k == 0 && L == 0) return 0;
    // A count below L is accepted as a partial set. No root at all with L above 0 becomes -1,
    // which keeps 0 free to mean an undamaged word.
    return k > 0 ? k : -1;
}

// The codeword candidate search as written, on copies of the codeword.
std::vector<Bytes> reference_candidates(const Bytes& cw, uint64_t c, const BchPoly* p, int cap, RootReference roots) {
    std::vector<Bytes> out;
    const int t = p->t;
    const uint64_t N = 8 * c + p->parity_bits;
    Positions a, b;
    int ka = reference_find(cw, c, p, roots, a);
    // A valid word (0) and one without usable positions (-1) both end the search with no
    // candidates.
    if (ka <= 0) return out;
    // Second pass: apply the first set of positions and locate again in the result. If the first
    // set was a full correction, the second remainder is zero and kb is 0.
    Bytes second = cw;
    for (uint64_t j : a) flip(second, j);
    int kb = reference_find(second, c, p, roots, b);
    if (kb >= 0 && kb <= t) {
        // Positions found in both passes cancel, so just the symmetric difference is flipped: a =
        // {3, 9} and b = {9, 20} flip 3 and 20. With b empty this is the plain correction by a.
        // This candidate goes in before the cap is looked at.
        Bytes both = cw;
        for (uint64_t j : a) {
            if (std::find(b.begin(), b.end(), j) == b.end()) flip(both, j);
        }
        for (uint64_t j : b) {
            if (std::find(a.begin(), a.end(), j) == a.end()) flip(both, j);
        }
        if (is_zero(remainder_of(both, c, p))) out.emplace_back(both.begin(), both.begin() + c);
    }
    std::vector<uint64_t> trials;
    // At most 2t + 2 single-bit guesses are tried, for example 66 at t = 32.
    const size_t trial_max = 2 * t + 2;
    if (kb > 0) {
        trials.assign(b.begin(), b.begin() + std::min<size_t>(b.size(), trial_max));
    } else {
        // Without second-pass positions the guesses are the neighbours of the first-pass ones,
        // left then right, leaving out those beyond the codeword: a = {0, 5} gives 1, 4, 6. The
        // limit is tested twice because one j can add two entries.
        for (uint64_t j : a) {
            if (trials.size() == trial_max) break;
            if (j != 0) trials.push_back(j - 1);
            if (trials.size() == trial_max) break;
            if (j + 1 < N) trials.push_back(j + 1);
        }
    }
    for (size_t i = 0; i < trials.size(); ++i) {  // repeats: the last entry moves in
        // Moving the last entry in changes the order, and the order decides which candidate comes
        // first: {4, 6, 4, 8, 10} becomes {4, 6, 10, 8}. j does not advance after a removal, so
        // the entry moved in is compared as well.
        for (size_t j = i + 1; j < trials.size();) {
            if (trials[j] == trials[i]) {
                trials[j] = trials.back();
                trials.pop_back();
            } else {
                ++j;
            }
        }
    }
    for (uint64_t j : trials) {
        if (static_cast<int>(out.size()) >= cap) break;
        // One guessed flip followed by a decode that corrects up to t can reach a codeword t + 1
        // flips away. Results whose data is already in the list are dropped, even if they came
        // from another trial.
        Bytes trial = cw;
        flip(trial, j);
        Decoded d = reference_decode(trial, c, p, roots);
        if (d.rc == 0 && std::find(out.begin(), out.end(), d.data) == out.end()) out.push_back(d.data);
    }
    return out;
}

std::vector<Bytes> library_candidates(const Bytes& cw, uint64_t c, const BchPoly* p, int cap) {
    // The buffer has room for 16 candidates of c bytes, so cap must not exceed 16. With c = 0 it
    // still holds some bytes, and the candidates read back are empty vectors.
    Bytes out(16 * std::max<uint64_t>(c, 1));
    int n = bch_codeword_candidates(cw.data(), cw.size(), c, p, out.data(), cap);
    std::vector<Bytes> result;
    for (int i = 0; i < n; ++i) result.emplace_back(out.begin() + i * c, out.begin() + (i + 1) * c);
    return result;
}

// The blob walk as written, on the reference codeword functions.
std::vector<Bytes> reference_blob_candidates(const Bytes& coded, uint64_t length, const BchPoly* p,
                                             RootReference roots) {
    // The stream is a run of codewords with k data bytes and pb parity bytes; the last one carries
    // what is left of length, so its size must be worked out from c and not taken as k.
    const uint64_t k = bch_data_bytes(p), pb = bch_parity_bytes(p);
    Bytes base(length);
    std::vector<Bytes> words;
    std::vector<bool> ok;
    uint64_t in = 0;
    for (uint64_t off = 0; off < length; off += k) {
        uint64_t c = std::min(k, length - off);
        words.emplace_back(coded.begin() + in, coded.begin() + in + c + pb);
        Decoded d = reference_decode(words.back(), c, p, roots);
        // base takes the corrected data where decoding succeeds and the received data bytes where
        // it fails. The candidates are built on top of it.
        std::copy_n(d.rc == 0 ? d.data.begin() : words.back().begin(), c, base.begin() + off);
        ok.push_back(d.rc == 0);
        in += c + pb;
    }
    const bool any_failed = std::find(ok.begin(), ok.end(), false) != ok.end();
    std::vector<Bytes> result;
    for (size_t q = 0; q < words.size() && result.size() < 16; ++q) {
        // Once one codeword has failed, the search is limited to the failed ones. When all decode,
        // each is searched, since a decode may have landed on the wrong codeword.
        if (ok[q] && any_failed) continue;
        const uint64_t c = words[q].size() - pb;
        for (const Bytes& piece : reference_candidates(words[q], c, p, 16, roots)) {
            if (result.size() >= 16) break;
            // A candidate changes one codeword and leaves the rest as in base. With two failed
            // codewords, the other one therefore still shows its received bytes.
            Bytes blob = base;
            std::copy(piece.begin(), piece.end(), blob.begin() + q * k);
            if (std::find(result.begin(), result.end(), blob) == result.end()) result.push_back(blob);
        }
    }
    return result;
}

std::vector<Bytes> library_blob_candidates(const Bytes& coded, uint64_t length, const BchPoly* p) {
    Bytes out(16 * std::max<uint64_t>(length, 1));
    int n = bch_candidates(coded.data(), coded.size(), length, p, out.data(), 16);
    std::vector<Bytes> result;
    for (int i = 0; i < n; ++i) result.emplace_back(out.begin() + i * length, out.begin() + (i + 1) * length);
    return result;
}

Bytes random_bytes(std::mt19937_64& rng, uint64_t size) {
    Bytes b(size);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

Bytes encode(const Bytes& blob, const BchPoly* p) {
    Bytes out(bch_encoded_size(blob.size(), p));
    // The non-fatal check is needed because this helper returns a value, and the ASSERT macros
    // work only in functions returning void.
    EXPECT_EQ(bch_encode(blob.data(), blob.size(), p, out.data()), static_cast<int64_t>(out.size()));
    return out;
}

// Draws again on a repeat, so count must not exceed below or the loop would not end. The positions
// stay in the order drawn; callers that need them sorted do it themselves.
std::vector<uint64_t> distinct(std::mt19937_64& rng, int count, uint64_t below) {
    std::vector<uint64_t> v;
    while (static_cast<int>(v.size()) < count) {
        uint64_t j = rng() % below;
        if (std::find(v.begin(), v.end(), j) == v.end()) v.push_back(j);
    }
    return v;
}

// ---- locators with known and unknown roots ----

Poly times_linear(const Poly& f, uint32_t X, const GfTables* gf) {  // f * (1 + X x)
    Poly g(f.size() + 1, 0);
    // The factor 1 + X x vanishes at x = 1/X, so multiplying by it adds the root that marks the
    // position whose locator is X. Starting from {1}, one call gives {1, X}.
    for (size_t i = 0; i < f.size(); ++i) {
        g[i] ^= f[i];
        g[i + 1] ^= mul(f[i], X, gf);
    }
    return g;
}

Poly times(const Poly& f, const Poly& h, const GfTables* gf) {
    // Degrees add, so operands of sizes 5 and 3 give 7 coefficients. Neither may be empty, or the
    // unsigned size would go wrong.
    Poly g(f.size() + h.size() - 1, 0);
    for (size_t i = 0; i < f.size(); ++i) {
        for (size_t j = 0; j < h.size(); ++j) g[i + j] ^= mul(f[i], h[j], gf);
    }
    return g;
}

// Sums c, c^2, c^4 and so on over m squarings. The sum is always 0 or 1, which is why the caller
// can compare it with 1.
uint32_t trace_of(uint32_t c, const GfTables* gf) {
    uint32_t t = 0, x = c;
    for (int k = 0; k < gf->m; ++k, x = mul(x, x, gf)) t ^= x;
    return t;
}

// 1 + x + c x^2 with no root in the field: its reversal x^2 + x + c has one
// exactly when Tr(c) = 0.
Poly rootless_quadratic(std::mt19937_64& rng, const GfTables* gf) {
    for (;;) {
        // c runs over the nonzero elements, and about half of them have trace 1, so two draws are
        // enough on average.
        uint32_t c = 1 + static_cast<uint32_t>(rng() % gf->n);
        if (trace_of(c, gf) == 1) return {1, 1, c};
    }
}

// Failure messages show the kind as a number, counted from split = 0, so reordering the list
// changes their meaning.
enum class Kind { split, split_some_outside, repeated_root, rootless_factor, random };

// A locator of the kind and degree L (at most 32) for N-bit codewords, with
// Lambda_0 = 1.
Poly make_locator(Kind kind, int L, uint64_t N, std::mt19937_64& rng, const GfTables* gf) {
    Poly f{1};
    if (kind == Kind::random) {
        for (int i = 1; i <= L; ++i) f.push_back(static_cast<uint32_t>(rng() % (gf->n + 1)));
        return f;
    }
    // A rootless quadratic uses up two of the L degrees, and a repeated root takes one linear
    // factor. Both need L of at least 2; at L = 1 these kinds give a single linear factor like
    // split.
    int linear = L;
    if (kind == Kind::rootless_factor && L >= 2) {
        f = rootless_quadratic(rng, gf);
        linear = L - 2;
    }
    int repeat = kind == Kind::repeated_root && L >= 2 ? 1 : 0;
    std::vector<uint64_t> exps = distinct(rng, linear - repeat, gf->n);  // X = alpha^e
    for (size_t i = 0; i < exps.size(); ++i) {
        if (kind != Kind::split_some_outside && N <= gf->n) exps[i] %= N;  // a position inside
        // Exponent e belongs to position N-1-e, so e >= N lies outside the codeword. With n = 1023
        // and N = 700, e = 900 becomes 700 + 900 % 323 = 954. When N is the whole field there is
        // no outside, and the kind behaves like split.
        if (kind == Kind::split_some_outside && i % 2 == 0 && N < gf->n) exps[i] = N + exps[i] % (gf->n - N);
    }
    std::sort(exps.begin(), exps.end());
    // Folding can make exponents equal; sorting brings them together for unique, and the loop
    // below refills from the largest upwards. With N = 40 a largest exponent of 39 is followed by
    // 40, outside the codeword, so expected positions must come from evaluation and not from the
    // kind.
    exps.erase(std::unique(exps.begin(), exps.end()), exps.end());
    while (static_cast<int>(exps.size()) + repeat < linear) exps.push_back((exps.back() + 1) % gf->n);
    for (uint64_t e : exps) f = times_linear(f, gf->exp[e], gf);
    // The doubled factor raises the degree without adding a position, so fewer than L positions
    // are marked.
    if (repeat) f = times_linear(f, gf->exp[exps[0]], gf);
    return f;
}

struct FieldCase {
    int m;
    uint64_t N;  // 0: the whole field
    int rounds;
};

// Every method, every kind of locator, against evaluation at every position.
TEST(BchRoots, EveryMethodMarksExactlyThePositionsEvaluationFinds) {
    const FieldCase cases[] = {{7, 0, 60},   {7, 40, 40},  {9, 0, 40},   {10, 700, 40}, {12, 0, 20},
                               {13, 0, 10},  {13, 3000, 10}, {16, 0, 2}, {17, 2500, 6}, {20, 1800, 6},
                               {22, 1500, 6}, {22, 4000, 4}};
    std::mt19937_64 rng(1601);
    int with_positions = 0, short_of_l = 0;
    for (const FieldCase& fc : cases) {
        const GfTables* gf = gf_tables_get(fc.m);
        ASSERT_NE(gf, nullptr);
        const uint64_t N = fc.N == 0 ? gf->n : fc.N;
        for (int round = 0; round < fc.rounds; ++round) {
            for (Kind kind : {Kind::split, Kind::split_some_outside, Kind::repeated_root, Kind::rootless_factor,
                              Kind::random}) {
                const int L = 1 + static_cast<int>(rng() % 32);
                Poly lambda = make_locator(kind, L, N, rng, gf);
                // L itself is still passed on unchanged. At L = 1 this leaves {1, 0}, a constant
                // without roots, so the methods also meet a locator of true degree 0.
                if (round % 5 == 4) lambda.back() = 0;  // degree below L, as Berlekamp-Massey may leave it
                SCOPED_TRACE(testing::Message() << "m " << fc.m << " N " << N << " L " << L << " kind "
                                                << static_cast<int>(kind) << " round " << round);
                const Positions expected = marked_by_evaluation(lambda, N, gf);
                uint64_t out[32];
                for (int method = 0; method < 4; ++method) {
                    int n = 0;
                    if (method == 0) n = bch_locator_positions(lambda.data(), L, N, gf, BchRoots::all, out);
                    if (method == 1) n = bch_locator_positions_chien(lambda.data(), L, N, gf, out);
                    if (method == 2) n = bch_locator_positions_trace(lambda.data(), L, N, gf, BchRoots::all, out);
                    if (method == 3) n = bch_locator_positions(lambda.data(), L, N, gf, BchRoots::exactly_l, out);
                    // With exactly_l the output array is compared only when the full set exists.
                    // Otherwise the count just has to stay below L.
                    if (method == 3 && static_cast<int>(expected.size()) < L) {
                        ASSERT_LT(n, L);  // a short set may come as a bare count
                        continue;
                    }
                    ASSERT_EQ(Positions(out, out + n), expected) << "method " << method;
                }
                with_positions += !expected.empty();
                short_of_l += static_cast<int>(expected.size()) < L;
            }
        }
    }
    // These floors keep the test from passing on locators that mark nothing, or that all have full
    // sets, if the cases or the generator change.
    EXPECT_GT(with_positions, 300);
    EXPECT_GT(short_of_l, 200);
}

// Whole m = 22 codewords: the positions a split locator must give are known
// by construction, wherever they lie among the four million.
TEST(BchRoots, FullLengthWideCodewordsByConstruction) {
    const GfTables* gf = gf_tables_get(22);
    const uint64_t N = 8 * uint64_t{bch_data_bytes(row(0x52))} + 704;
    std::mt19937_64 rng(22);
    for (int round = 0; round < 12; ++round) {
        // The first two rounds use the largest degree, 32.
        const int L = round < 2 ? 32 : 1 + static_cast<int>(rng() % 32);
        std::vector<uint64_t> js = distinct(rng, L, N);
        if (round == 0) js.front() = 0, js.back() = N - 1;  // both ends
        std::sort(js.begin(), js.end());
        // Forcing the two ends in can repeat a position already drawn. A repeat would become a
        // double root, so it is removed, and the degree is then read from lambda instead of L.
        js.erase(std::unique(js.begin(), js.end()), js.end());
        Poly lambda{1};
        for (uint64_t j : js) lambda = times_linear(lambda, locator(j, N, gf), gf);
        const int deg = static_cast<int>(lambda.size()) - 1;
        uint64_t out[32];
        ASSERT_EQ(bch_locator_positions(lambda.data(), deg, N, gf, BchRoots::exactly_l, out), deg);
        EXPECT_EQ(Positions(out, out + deg), js);
        // The same locator times a factor without roots: same positions, one
        // short of a full set (and so rejected by the decoder).
        Poly longer = times(lambda, rootless_quadratic(rng, gf), gf);
        const int deg2 = deg + 2;
        // The quadratic adds two degrees, so locators above degree 30 have no longer version
        // within the limit of 32 and end the round here.
        if (deg2 > 32) continue;
        ASSERT_EQ(bch_locator_positions(longer.data(), deg2, N, gf, BchRoots::all, out), deg);
        EXPECT_EQ(Positions(out, out + deg), js);
        EXPECT_LT(bch_locator_positions(longer.data(), deg2, N, gf, BchRoots::exactly_l, out), deg2);
    }
}

// Table products and carry-less products, in both stages, on every wide
// field: the fallback for processors without carry-less multiplication gives
// what the fast path gives.
TEST(BchRoots, BothArithmeticsAgreeOnWideFields) {
    if (!bch_locator::clmul_available()) GTEST_SKIP() << "no carry-less multiplication on this processor";
    std::mt19937_64 rng(17);
    for (int m = 17; m <= 22; ++m) {
        const GfTables* gf = gf_tables_get(m);
        for (int round = 0; round < 12; ++round) {
            const int L = 1 + static_cast<int>(rng() % 32);
            Poly lambda = make_locator(round % 2 ? Kind::split : Kind::random, L, gf->n, rng, gf);
            // Random coefficients can end in zeros, so the root finders get the true degree. A
            // constant has no roots and is skipped.
            const int d = bch_locator::degree_of(lambda.data(), L);
            if (d < 1) continue;
            uint32_t by_table[32], by_clmul[32];
            int a = bch_locator::field_roots(lambda.data(), d, bch_locator::table_field(gf), gf, 0, by_table);
            int b = bch_locator::field_roots_clmul(lambda.data(), d, gf, 0, by_clmul);
            ASSERT_EQ(a, b) << "m " << m;
            ASSERT_GE(a, 0);
            // The two methods may find the roots in different orders, and these are field elements
            // rather than positions, so both lists are sorted before they are compared.
            std::sort(by_table, by_table + a);
            std::sort(by_clmul, by_clmul + b);
            EXPECT_TRUE(std::equal(by_table, by_table + a, by_clmul));
            for (int r = 0; r < a; ++r) {  // and each really is a root
                uint32_t v = 0;
                for (int i = d; i >= 0; --i) v = mul(v, by_table[r], gf) ^ lambda[i];
                EXPECT_EQ(v, 0u);
            }
            uint32_t s[64];
            // Free random values are not bound by S(2i) = S(i)^2, which syndromes of a binary code
            // obey, so Berlekamp-Massey is driven through steps that real codewords would not
            // reach.
            for (auto& v : s) v = static_cast<uint32_t>(rng() % (gf->n + 1));
            uint32_t l1[33], l2[33];
            int L1 = bch_locator::berlekamp_massey(s, 32, bch_locator::table_field(gf), l1);
            int L2 = bch_locator::berlekamp_massey_clmul(s, 32, gf, l2);
            int L3 = 0;
            Poly ref = reference_berlekamp_massey(s, 32, gf, &L3);
            ASSERT_EQ(L1, L3);
            ASSERT_EQ(L2, L3);
            // For L3 above 32 ref is empty and must not be indexed; in that case the lengths alone
            // are compared.
            for (int i = 0; i <= L3 && L3 <= 32; ++i) {
                EXPECT_EQ(l1[i], ref[i]);
                EXPECT_EQ(l2[i], ref[i]);
            }
        }
    }
}

// ---- the decoder against the decoder as written ----

struct CodeCase {
    uint16_t id;
    uint64_t max_data;  // data bytes of the random codewords, at most
    int rounds;
    RootReference roots;
};

// The candidate test tells the larger codes by id >= 0x2e and gives them four rounds. Rows below
// that id run a quarter of their rounds there, so one with fewer than four would not be searched
// at all.
const CodeCase DECODE_CASES[] = {
    {0x01, 15, 300, marked_by_evaluation},  {0x02, 14, 300, marked_by_evaluation},
    {0x07, 59, 200, marked_by_evaluation},  {0x0b, 117, 200, marked_by_evaluation},
    {0x10, 233, 100, marked_by_evaluation}, {0x16, 463, 60, marked_by_evaluation},
    {0x2e, 600, 40, marked_by_walk},        {0x46, 1200, 30, marked_by_walk},
    {0x50, 2000, 30, marked_by_walk},       {0x52, 1500, 30, marked_by_walk},
};

// A codeword of the case's code with random data (none in round 0) and
// errors drawn from [least, least + span), at most its bit count.
Bytes damaged_codeword(std::mt19937_64& rng, const CodeCase& cc, int round, int least, int span, uint64_t* c_out,
                       int* errors_out) {
    const BchPoly* p = row(cc.id);
    const uint64_t c = round == 0 ? 0 : 1 + rng() % std::min<uint64_t>(cc.max_data, bch_data_bytes(p));
    Bytes cw(c + bch_parity_bytes(p));
    Bytes data = random_bytes(rng, c);
    EXPECT_EQ(bch_encode_codeword(data.data(), c, p, cw.data()), 0);
    const uint64_t N = 8 * c + p->parity_bits;
    // The count is held at N because distinct could not find more positions than there are. With
    // least = 31 and span = 4 the damage is 31 to 34 errors.
    const int errors = std::min<int>(std::max(0, least + static_cast<int>(rng() % span)), static_cast<int>(N));
    for (uint64_t j : distinct(rng, errors, N)) flip(cw, j);
    *c_out = c;
    *errors_out = errors;
    return cw;
}

TEST(BchDecodeReference, SameVerdictCountDataAndPositions) {
    std::mt19937_64 rng(1616);
    int decoded = 0, failed = 0;
    for (const CodeCase& cc : DECODE_CASES) {
        const BchPoly* p = row(cc.id);
        for (int round = 0; round < cc.rounds; ++round) {
            uint64_t c = 0;
            int errors = 0;
            // The counts run from 0 to t + 3, so they cover undamaged words, correctable ones and
            // some just past the limit.
            Bytes cw = damaged_codeword(rng, cc, round, 0, p->t + 4, &c, &errors);
            SCOPED_TRACE(testing::Message() << "id " << cc.id << " round " << round << " errors " << errors);
            Decoded expected = reference_decode(cw, c, p, cc.roots);
            ASSERT_EQ(library_decode(cw, c, p), expected);
            Positions ref_positions;
            int k = reference_find(cw, c, p, cc.roots, ref_positions);
            uint64_t out[32];
            // k is compared before the positions, including 0 and -1, where nothing in out is
            // read.
            ASSERT_EQ(bch_find_error_positions(cw.data(), cw.size(), c, p, out), k);
            if (k > 0) {
                EXPECT_EQ(Positions(out, out + k), ref_positions);
            }
            (expected.rc == 0 ? decoded : failed)++;
        }
    }
    // The ten cases add up to 1290 rounds, and each one counts as decoded or failed. The floors
    // make sure both outcomes are really exercised.
    EXPECT_GT(decoded, 600);
    EXPECT_GT(failed, 150);
}

// Whole m = 22, t = 32 codewords, where the walk covers four million
// positions: t errors anywhere are corrected; beyond t the verdict is the
// walk's.
TEST(BchDecodeReference, FullLengthWideCodewords) {
    const BchPoly* p = row(0x52);
    const uint64_t c = bch_data_bytes(p);
    const uint64_t N = 8 * c + p->parity_bits;
    std::mt19937_64 rng(52);
    const Bytes data = random_bytes(rng, c);
    Bytes clean(c + bch_parity_bytes(p));
    ASSERT_EQ(bch_encode_codeword(data.data(), c, p, clean.data()), 0);
    for (int errors : {32, 31, 33, 34}) {
        Bytes cw = clean;
        std::vector<uint64_t> js = distinct(rng, errors, N);
        if (errors == 32) js[0] = 0, js[1] = N - 1;
        for (uint64_t j : js) flip(cw, j);
        Decoded got = library_decode(cw, c, p);
        // Up to t errors the right answer is known from the data that was encoded, so the slower
        // reference is needed only beyond t, where a word may fail or decode to something else.
        if (errors <= 32) {
            EXPECT_EQ(got, (Decoded{0, errors, data}));
        } else {
            EXPECT_EQ(got, reference_decode(cw, c, p, marked_by_walk)) << errors;
        }
    }
}

// ---- the candidate search against the search as written ----

TEST(BchSearchReference, SameCandidatesInTheSameOrder) {
    std::mt19937_64 rng(4116);
    int with_candidates = 0, several = 0;
    for (const CodeCase& cc : DECODE_CASES) {
        const BchPoly* p = row(cc.id);
        const int rounds = cc.id >= 0x2e ? 4 : cc.rounds / 4;
        for (int round = 0; round < rounds; ++round) {
            // Around t errors: miscorrections, two-pass candidates and trials
            // that land on other codewords.
            uint64_t c = 0;
            int errors = 0;
            Bytes cw = damaged_codeword(rng, cc, round, p->t - 1, 4, &c, &errors);
            SCOPED_TRACE(testing::Message() << "id " << cc.id << " round " << round << " errors " << errors);
            // A cap of 3 in every third round checks that the search stops at the same candidate
            // as the reference, not just that it finds the same set.
            const int cap = round % 3 == 2 ? 3 : 16;
            std::vector<Bytes> expected = reference_candidates(cw, c, p, cap, cc.roots);
            // Comparing vectors checks content, number and order together.
            ASSERT_EQ(library_candidates(cw, c, p, cap), expected);
            with_candidates += !expected.empty();
            several += expected.size() > 1;
        }
    }
    EXPECT_GT(with_candidates, 60);
    EXPECT_GT(several, 10);
}

TEST(BchSearchReference, BlobWalkOverDamagedCodewords) {
    std::mt19937_64 rng(77);
    int with_candidates = 0;
    for (uint16_t id : {0x01, 0x02, 0x07, 0x0b, 0x1c}) {
        const BchPoly* p = row(id);
        const uint64_t k = bch_data_bytes(p);
        RootReference roots = id == 0x1c ? marked_by_walk : marked_by_evaluation;
        for (int round = 0; round < (id == 0x1c ? 4 : 25); ++round) {
            // 1 to 4k bytes make one to four codewords, the last usually shortened.
            const uint64_t length = 1 + rng() % (4 * k);
            Bytes blob(length);
            for (auto& b : blob) b = static_cast<uint8_t>(rng() % 4);
            Bytes coded = encode(blob, p);
            // The upper limit allows about 2t flips per codeword, so a blob can mix codewords that
            // decode with ones that fail. With t = 32 and length / k = 1 the count is 1 to 130.
            const int errors = 1 + static_cast<int>(rng() % (2 * p->t * (length / k + 1) + 2));
            // Positions may repeat here, and a repeat undoes the earlier flip, so errors is an
            // upper limit. The range covers whole bytes, including bits past parity_bits if the
            // parity does not fill its last byte.
            for (int e = 0; e < errors; ++e) flip(coded, rng() % (8 * coded.size()));
            SCOPED_TRACE(testing::Message() << "id " << id << " round " << round);
            std::vector<Bytes> expected = reference_blob_candidates(coded, length, p, roots);
            ASSERT_EQ(library_blob_candidates(coded, length, p), expected);
            with_candidates += !expected.empty();
        }
    }
    EXPECT_GT(with_candidates, 30);
}

// ---- the pathologies ----

struct SwappedFixture {
    Bytes blob, other, coded;
};

// Three m = 22, t = 32 codewords (or of the code given) with `errors` flips
// in codewords 0 and 2 and, when swapped, codeword 1 replaced by a valid
// codeword of other data.
SwappedFixture swapped_fixture(const BchPoly* p, int errors, bool swapped, uint64_t seed) {
    const uint64_t k = bch_data_bytes(p), pb = bch_parity_bytes(p);
    std::mt19937_64 rng(seed);
    SwappedFixture f;
    // Two full codewords and one of half length, so the shortened tail is covered too.
    f.blob = random_bytes(rng, 2 * k + k / 2);
    // other is drawn even when it is not used. That keeps the generator in step, so the same seed
    // gives the same blob and the same flips with and without the swap.
    f.other = random_bytes(rng, k);
    f.coded = encode(f.blob, p);
    // Codeword q starts at byte q * (k + pb). The flips stay below 8 * data + parity_bits, so
    // exactly `errors` bits of the code itself are wrong in codewords 0 and 2.
    for (uint64_t q : {0, 2}) {
        const uint64_t bits = 8 * (q == 2 ? k / 2 : k) + p->parity_bits;
        for (uint64_t j : distinct(rng, errors, bits)) flip(f.coded, 8 * q * (k + pb) + j);
    }
    if (swapped) {
        Bytes cw = encode(f.other, p);
        std::copy(cw.begin(), cw.end(), f.coded.begin() + (k + pb));
    }
    return f;
}

TEST(BchPathology, SwappedCodewordIsReportedNotRepaired) {
    const BchPoly* p = row(0x52);
    const uint64_t k = bch_data_bytes(p);
    for (int errors : {8, 32}) {
        SCOPED_TRACE(errors);
        SwappedFixture benign = swapped_fixture(p, errors, false, 160 + errors);
        // Same seed as benign, so the two streams differ in codeword 1 alone.
        SwappedFixture patho = swapped_fixture(p, errors, true, 160 + errors);
        const uint64_t length = benign.blob.size();
        Bytes out(length);
        int32_t count = -1;
        ASSERT_EQ(bch_decode(benign.coded.data(), benign.coded.size(), length, p, out.data(), &count), 0);
        EXPECT_EQ(out, benign.blob);
        // The count is the sum over the codewords, and codeword 1 adds nothing: 8 errors give 16,
        // 32 give 64.
        EXPECT_EQ(count, 2 * errors);
        // The swap decodes "successfully" to the other data, with the same count.
        ASSERT_EQ(bch_decode(patho.coded.data(), patho.coded.size(), length, p, out.data(), &count), 0);
        Bytes wrong = patho.blob;
        std::copy(patho.other.begin(), patho.other.end(), wrong.begin() + k);
        EXPECT_EQ(out, wrong);
        EXPECT_EQ(count, 2 * errors);
        // The search offers that decode first and nothing that could pass as
        // the sent blob: the entry stays unrecoverable.
        std::vector<Bytes> found = library_blob_candidates(patho.coded, length, p);
        ASSERT_FALSE(found.empty());
        // No codeword fails, so the search starts at codeword 0. Its first candidate is its own
        // correction, placed in a base that already carries the other data in the middle.
        EXPECT_EQ(found[0], wrong);
        for (const Bytes& b : found) {
            EXPECT_NE(b, patho.blob);
            // Codeword 1 has a zero remainder and so offers no candidates of its own; its data
            // must stay as received in every blob.
            EXPECT_TRUE(std::equal(patho.other.begin(), patho.other.end(), b.begin() + k));
        }
    }
}

// The same damage on a code small enough for the search as written.
TEST(BchPathology, SwappedCodewordCandidatesMatchTheReference) {
    const BchPoly* p = row(0x1c);  // m = 13, t = 32
    for (int errors : {8, 31, 32}) {
        SwappedFixture patho = swapped_fixture(p, errors, true, 90 + errors);
        std::vector<Bytes> found = library_blob_candidates(patho.coded, patho.blob.size(), p);
        EXPECT_EQ(found, reference_blob_candidates(patho.coded, patho.blob.size(), p, marked_by_walk)) << errors;
        EXPECT_FALSE(found.empty());
        for (const Bytes& b : found) EXPECT_NE(b, patho.blob);
    }
}

TEST(BchPathology, AlternatingFieldsDecodeWithOneBuildPerField) {
    std::mt19937_64 rng(200);
    std::vector<Bytes> blobs, coded;
    std::vector<const BchPoly*> codes;
    for (int i = 0; i < 200; ++i) {
        codes.push_back(row(i % 2 ? 0x4a : 0x50));  // m = 21 and m = 22, t = 8
        blobs.push_back(random_bytes(rng, 100));
        coded.push_back(encode(blobs.back(), codes.back()));
        // 800 bits are the 100 data bytes, so the two errors hit data and lie well within t = 8.
        for (uint64_t j : distinct(rng, 2, 800)) flip(coded.back(), j);
    }
    uint64_t builds_after_first_two = 0;
    for (int i = 0; i < 200; ++i) {
        Bytes out(100);
        int32_t count = -1;
        ASSERT_EQ(bch_decode(coded[i].data(), coded[i].size(), 100, codes[i], out.data(), &count), 0) << i;
        EXPECT_EQ(out, blobs[i]);
        EXPECT_EQ(count, 2);
        // By now each field has been decoded once. Other tests in the same process may have built
        // tables too, so the count is compared with this value and not with a fixed number.
        if (i == 1) builds_after_first_two = gf_tables_build_count();
    }
    EXPECT_EQ(gf_tables_build_count(), builds_after_first_two);
}

// ---- threads ----

TEST(BchThreads, ConcurrentDecodesAndSearchesOfSeveralFields) {
    struct Job {
        const BchPoly* p;
        Bytes blob, coded;
    };
    std::vector<Job> jobs;
    std::mt19937_64 rng(8);
    for (uint16_t id : {0x0b, 0x1c, 0x2e, 0x3e, 0x46, 0x4a, 0x50, 0x52}) {
        Job job{row(id), random_bytes(rng, 3000), {}};
        job.coded = encode(job.blob, job.p);
        const uint64_t k = bch_data_bytes(job.p), pb = bch_parity_bytes(job.p);
        uint64_t in = 0;
        for (uint64_t off = 0; off < job.blob.size(); off += k) {  // t errors in every codeword
            const uint64_t c = std::min(k, job.blob.size() - off);
            // in is a byte offset into the coded stream, while off counts data bytes; the two
            // drift apart by pb per codeword. Exactly t errors put each codeword at the limit of
            // what can be corrected.
            for (uint64_t j : distinct(rng, job.p->t, 8 * c + job.p->parity_bits)) flip(job.coded, 8 * in + j);
            in += c + pb;
        }
        jobs.push_back(std::move(job));
    }
    // One counter per thread, two threads per job: with eight jobs, threads 0 and 8 share job 0.
    // No two threads write the same element, so no lock is needed, and jobs is only read once the
    // threads have started.
    std::vector<int> failures(jobs.size() * 2, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < failures.size(); ++i) {
        // i is captured by value because the loop changes it while threads are running.
        threads.emplace_back([&, i] {
            const Job& job = jobs[i % jobs.size()];
            for (int r = 0; r < 3; ++r) {
                Bytes out(job.blob.size());
                int32_t count = 0;
                bool ok = bch_decode(job.coded.data(), job.coded.size(), out.size(), job.p, out.data(), &count) == 0;
                failures[i] += !ok || out != job.blob;
                // A search over every codeword: its first candidate is the blob.
                std::vector<Bytes> found = library_blob_candidates(job.coded, job.blob.size(), job.p);
                failures[i] += found.empty() || found.front() != job.blob;
            }
        });
    }
    // Joining comes first so that the counters are final when read. Checking them here keeps the
    // test macros out of the worker threads.
    for (auto& th : threads) th.join();
    for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], 0) << "job " << i;
}

}  // namespace
