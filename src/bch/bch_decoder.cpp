/*
 * Decodes BCH codewords by computing a remainder and doing the costly work only when it is not
 * zero. A nonzero remainder is turned into 2t syndromes, bch_locate derives an error locator from
 * them and finds its roots as bit positions, and those bits are flipped in a copy that must then
 * give a zero remainder. bch_decode applies this to each codeword of a blob in order and stops at
 * the first failure. The syndrome and locating steps are also separate functions, so they can be
 * used without a full decode.
 */
#include "bch/bch_decoder.h"

#include <cstring>
#include <memory>
#include <new>

#include "bch/bch.h"
#include "bch/bch_code.h"
#include "bch/bch_locator.h"
#include "bch/bch_roots.h"
#include "bch/gf.h"

namespace {

// Shift-and-add products, no tables: the arithmetic of the exported
// bch_berlekamp_massey, which needs no field tables.
struct PlainField {
    uint32_t prim;
    int m;
    // The product comes back already reduced modulo prim, so reduce only has to narrow it.
    uint64_t mul_wide(uint32_t a, uint32_t b) const { return gf_mul_plain(a, b, prim, m); }
    uint32_t reduce(uint64_t w) const { return static_cast<uint32_t>(w); }
    uint32_t inv(uint32_t b) const {
        uint32_t inverse = 1;  // b^(2^m - 2)
        uint32_t square = b;
        // Multiplies b^2, b^4 and so on up to b^(2^(m-1)). With m = 3 that is b^2 * b^4 = b^6, and
        // 2^3 - 2 = 6. Zero yields zero.
        for (int i = 1; i < m; ++i) {
            square = gf_mul_plain(square, square, prim, m);
            inverse = gf_mul_plain(inverse, square, prim, m);
        }
        return inverse;
    }
};

int locator_of(const uint32_t* syndromes, int t, const GfTables* gf, uint32_t* lambda) {
    if (bch_locator::use_clmul(gf)) return bch_locator::berlekamp_massey_clmul(syndromes, t, gf, lambda);
    return bch_locator::berlekamp_massey(syndromes, t, bch_locator::table_field(gf), lambda);
}

// Bit 0 is the top bit of byte 0, the highest power in the codeword. For example, j = 10 flips
// mask 0x20 of byte 1.
void flip_bit(uint8_t* bytes, uint64_t j) { bytes[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8)); }

// Decodes one codeword with a resolved code; the blob decoder calls this per
// codeword so the clean path is the remainder pass and a copy.
int decode_with(const BchCode* code, const uint8_t* cw, uint64_t c, uint8_t* out, int32_t* corrected) {
    const int pb = code->parity_bytes;
    uint8_t rem[96];
    bch_remainder(cw, c, cw + c, code, rem);
    if (bch_register_is_zero(rem, pb)) {
        if (c != 0) std::memcpy(out, cw, c);
        if (corrected != nullptr) *corrected = 0;
        return 0;
    }
    const GfTables* gf = nullptr;
    uint32_t s[2 * BCH_LOCATOR_MAX];
    // Field tables are requested only here, after the zero test, so an undamaged codeword does not
    // need them.
    if (!bch_codeword_syndromes(rem, code, s, &gf)) return -1;
    const int t = code->poly->t;
    const uint64_t N = 8 * c + static_cast<uint64_t>(code->parity_bits);
    uint64_t positions[BCH_LOCATOR_MAX];
    int L = 0;
    const int roots = bch_locate(s, t, N, gf, t, BchRoots::exactly_l, positions, &L);
    // A locator of degree L describes L distinct error positions. A different number of roots
    // inside the codeword means the damage is beyond what this code can correct.
    if (roots < 0 || roots != L) return -1;
    const uint64_t size = c + static_cast<uint64_t>(pb);
    // The flips are made in a copy, so out stays untouched if the check below fails. The copy
    // includes the parity because errors can lie there too.
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[size]);
    if (!work) return -1;
    std::memcpy(work.get(), cw, size);
    uint8_t* w = work.get();
    for (int r = 0; r < roots; ++r) flip_bit(w, positions[r]);
    // More than t errors can still produce a locator with the right number of roots, so the
    // repaired bits are fed through the generator again before they are accepted.
    bch_remainder(w, c, w + c, code, rem);
    if (!bch_register_is_zero(rem, pb)) return -1;
    if (c != 0) std::memcpy(out, w, c);
    // Counts flips in the parity bytes as well as in the data.
    if (corrected != nullptr) *corrected = roots;
    return 0;
}

// The shared code of the row when the codeword has c <= k data bytes and
// exactly c + pb bytes in all; null otherwise.
const BchCode* code_for_codeword(const BchPoly* poly, uint64_t size, uint64_t c) {
    const BchPoly* row = bch_catalogue_row(poly);
    // c is limited to k before it is used in c + pb, so that sum cannot wrap.
    if (row == nullptr || c > bch_data_bytes(row)) return nullptr;
    if (size != c + bch_parity_bytes(row)) return nullptr;
    return bch_code_shared(row);
}

}  // namespace

uint32_t bch_eval_bits(const uint8_t* bytes, int32_t bit_count, uint32_t point, uint32_t prim, int m) {
    uint32_t v = 0;
    for (int32_t i = 0; i < bit_count; ++i) {
        uint32_t bit = (bytes[i / 8] >> (7 - i % 8)) & 1u;
        // Horner's rule, highest power first: the bits 1, 0, 1 give point^2 + 1.
        v = gf_mul_plain(v, point, prim, m) ^ bit;
    }
    return v;
}

int bch_berlekamp_massey(const uint32_t* syndromes, int t, uint32_t prim, int m, uint32_t* lambda) {
    return bch_locator::berlekamp_massey(syndromes, t, PlainField{prim, m}, lambda);
}

void bch_syndromes(const uint8_t* rem, int parity_bits, int t, const GfTables* gf, uint32_t* syndromes) {
    const uint32_t n = gf->n;
    const uint32_t* exp = gf->exp;
    const uint32_t* log = gf->log;
    uint32_t odd[32] = {};
    // rem(alpha^i) for odd i: the sum of alpha^(i*e) over the degrees e of
    // rem's set bits; i*e mod n advances by 2e from one odd i to the next.
    for (int p = 0; p < parity_bits; ++p) {
        if (((rem[p / 8] >> (7 - p % 8)) & 1) == 0) continue;
        const uint32_t e = static_cast<uint32_t>(parity_bits - 1 - p);  // < P < n
        const uint32_t step = static_cast<uint32_t>((2 * static_cast<uint64_t>(e)) % n);
        uint32_t at = e;
        // at stays below n and so does step, so one subtraction is enough to reduce the sum. With
        // n = 127 and e = 100, step is 73 and the second exponent is 173 - 127 = 46, which equals
        // 300 mod 127.
        for (int q = 0; q < t; ++q) {
            odd[q] ^= exp[at];
            at += step;
            if (at >= n) at -= n;
        }
    }
    for (int q = 0; q < t; ++q) {
        const uint64_t i = 2 * static_cast<uint64_t>(q) + 1;
        uint32_t v = odd[q];
        if (v != 0) {
            // times alpha^(-iP)
            uint64_t shift = (i * static_cast<uint64_t>(parity_bits)) % n;
            // rem carries an extra factor x^P, which is divided out here by subtracting
            // logarithms. Zero has no logarithm, hence the test above.
            v = exp[(log[v] + (n - shift)) % n];
        }
        syndromes[i - 1] = v;
    }
    // rem is binary, so rem(alpha^(2i)) = rem(alpha^i)^2, and so S_2i = S_i^2.
    for (int i = 2; i <= 2 * t; i += 2) {
        // Ascending i guarantees that the half index is ready: S_4 is squared from S_2, which was
        // itself squared from S_1.
        uint32_t half = syndromes[i / 2 - 1];
        syndromes[i - 1] = half == 0 ? 0 : exp[(2 * static_cast<uint64_t>(log[half])) % n];
    }
}

bool bch_codeword_syndromes(const uint8_t* rem, const BchCode* code, uint32_t* syndromes, const GfTables** gf) {
    *gf = gf_tables_get(code->poly->m);
    if (*gf == nullptr) return false;
    bch_syndromes(rem, code->parity_bits, code->poly->t, *gf, syndromes);
    return true;
}

void bch_syndromes_flip(uint32_t* syndromes, int t, uint64_t N, uint64_t j, const GfTables* gf) {
    const uint32_t n = gf->n;
    // Bit j is the coefficient of x^(N-1-j), so flipping it adds X^i to S_i. This updates the
    // syndromes without another pass over the codeword, and a second call with the same j undoes
    // the first.
    const uint64_t e = (N - 1 - j) % n;  // X = alpha^e
    uint64_t at = e;
    for (int i = 0; i < 2 * t; ++i) {
        syndromes[i] ^= gf->exp[at];
        at += e;
        if (at >= n) at -= n;
    }
}

bool bch_syndromes_zero(const uint32_t* syndromes, int t) {
    uint32_t any = 0;
    for (int i = 0; i < 2 * t; ++i) any |= syndromes[i];
    return any == 0;
}

int bch_locate(const uint32_t* syndromes, int t, uint64_t N, const GfTables* gf, int max_degree, BchRoots wanted,
               uint64_t* positions, int* degree) {
    uint32_t lambda[BCH_LOCATOR_MAX + 1];
    const int L = locator_of(syndromes, t, gf, lambda);
    *degree = L;
    // degree is set even when this fails. Degree 0 means no error was located and counts as
    // failure, so callers test for a zero remainder first.
    if (L < 1 || L > max_degree) return -1;
    return bch_locator_positions(lambda, L, N, gf, wanted, positions);
}

int bch_decode_codeword(const uint8_t* codeword, uint64_t size, uint64_t c, const BchPoly* poly,
                        uint8_t* out, int32_t* corrected) {
    if (corrected != nullptr) *corrected = 0;
    const BchCode* code = code_for_codeword(poly, size, c);
    if (code == nullptr) return -1;
    return decode_with(code, codeword, c, out, corrected);
}

int bch_find_error_positions(const uint8_t* codeword, uint64_t size, uint64_t c, const BchPoly* poly,
                             uint64_t* positions) {
    const BchCode* code = code_for_codeword(poly, size, c);
    if (code == nullptr) return -1;
    uint8_t rem[96];
    bch_remainder(codeword, c, codeword + c, code, rem);
    if (bch_register_is_zero(rem, code->parity_bytes)) return 0;
    const GfTables* gf = nullptr;
    uint32_t s[2 * BCH_LOCATOR_MAX];
    if (!bch_codeword_syndromes(rem, code, s, &gf)) return -1;
    const uint64_t N = 8 * c + static_cast<uint64_t>(code->parity_bits);
    int L = 0;
    // Unlike decode_with, this accepts a degree above t, up to BCH_LOCATOR_MAX, and neither
    // compares the number of roots with L nor checks the result by flipping. positions needs room
    // for BCH_LOCATOR_MAX entries.
    const int found = bch_locate(s, code->poly->t, N, gf, BCH_LOCATOR_MAX, BchRoots::all, positions, &L);
    // The remainder was nonzero, so finding no root is a failure; 0 is returned only for an intact
    // codeword.
    return found > 0 ? found : -1;
}

int bch_decode(const uint8_t* coded, uint64_t coded_size, uint64_t blob_length, const BchPoly* poly,
               uint8_t* out, int32_t* corrected) {
    if (corrected != nullptr) *corrected = 0;
    const BchPoly* row = bch_catalogue_row(poly);
    if (row == nullptr) return -1;
    const BchCode* code = bch_code_shared(row);
    if (code == nullptr) return -1;
    const uint64_t pb = static_cast<uint64_t>(code->parity_bytes);
    if (blob_length == 0) {
        if (coded_size != pb) return -1;
        int32_t count = 0;
        // With c = 0 nothing is written to out; only the parity is checked.
        if (decode_with(code, coded, 0, out, &count) != 0) return -1;
        if (corrected != nullptr) *corrected = count;
        return 0;
    }
    const uint64_t k = bch_data_bytes(row);
    uint64_t in = 0;
    int64_t sum = 0;
    for (uint64_t offset = 0; offset < blob_length; offset += k) {
        // Every codeword but the last takes k bytes. With k = 15, a 31-byte blob is split into 15,
        // 15 and 1.
        uint64_t c = blob_length - offset < k ? blob_length - offset : k;
        // in never exceeds coded_size, so the subtraction cannot wrap, and the test keeps
        // decode_with from reading past the input.
        if (coded_size - in < c + pb) return -1;
        int32_t count = 0;
        if (decode_with(code, coded + in, c, out + offset, &count) != 0) return -1;
        sum += count;
        in += c + pb;
    }
    // Left-over input is noticed only after all codewords are decoded, so out is already filled
    // when this fails.
    if (in != coded_size) return -1;
    // The sum is kept in 64 bits and clamped, since a large blob can have more flips than the
    // 32-bit result holds.
    if (corrected != nullptr) *corrected = sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
    return 0;
}
