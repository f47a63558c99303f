#include "bch/bch_search.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "bch/bch.h"
#include "bch/bch_code.h"
#include "bch/bch_decoder.h"

namespace {

int capped(int max_count) { return max_count > BCH_CANDIDATE_MAX ? BCH_CANDIDATE_MAX : max_count; }

void flip_bit(uint8_t* bytes, uint64_t j) { bytes[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8)); }

// A later entry equal to entry i is overwritten by the current last entry and
// the list shrinks; the moved entry is compared in its turn.
int remove_repeats(uint64_t* list, int count) {
    for (int i = 0; i < count; ++i) {
        int j = i + 1;
        while (j < count) {
            if (list[j] == list[i]) {
                list[j] = list[count - 1];
                --count;
            } else {
                ++j;
            }
        }
    }
    return count;
}

// A candidate's data block as the data bits it flips in the received
// codeword, increasing: two candidates have equal data exactly when these
// lists are equal.
struct DataFlips {
    int count = 0;
    uint64_t bits[2 * BCH_LOCATOR_MAX + 1];
};

// The data bits of the received word flipped at the positions of a and b
// (each increasing, without repeats); a bit in both is flipped twice, so not
// at all.
DataFlips data_flips(const uint64_t* a, int ka, const uint64_t* b, int kb, uint64_t data_bits) {
    DataFlips flips;
    int i = 0;
    int j = 0;
    while (i < ka || j < kb) {
        uint64_t next;
        if (j == kb || (i < ka && a[i] < b[j])) {
            next = a[i++];
        } else if (i == ka || b[j] < a[i]) {
            next = b[j++];
        } else {
            ++i;
            ++j;
            continue;
        }
        if (next < data_bits) flips.bits[flips.count++] = next;
    }
    return flips;
}

bool same_flips(const DataFlips& x, const DataFlips& y) {
    return x.count == y.count && std::equal(x.bits, x.bits + x.count, y.bits);
}

void add_positions(uint32_t* s, int t, uint64_t N, const uint64_t* positions, int count, const GfTables* gf) {
    for (int i = 0; i < count; ++i) bch_syndromes_flip(s, t, N, positions[i], gf);
}

// The plain decoder's verdict on a word whose syndromes s are not all zero:
// L <= t roots at positions whose flips leave zero syndromes, which is its
// final zero-remainder test. Returns the number of positions, or -1 when the
// decode fails; s is changed.
int decode_syndromes(uint32_t* s, int t, uint64_t N, const GfTables* gf, uint64_t* positions) {
    int degree = 0;
    const int found = bch_locate(s, t, N, gf, t, BchRoots::exactly_l, positions, &degree);
    if (found < 0 || found != degree) return -1;
    add_positions(s, t, N, positions, found, gf);
    return bch_syndromes_zero(s, t) ? found : -1;
}

struct PlainDecode {
    bool decoded;
    bool clean;      // zero remainder: no candidates to look for
    bool syndromes;  // the received word's syndromes were computed
};

// What bch_decode_codeword gives for one codeword, from its one remainder
// pass. Writes the c data bytes, corrected, or as received when the decode
// fails, and the received word's syndromes to s when it has any.
PlainDecode decode_for_base(const uint8_t* cw, uint64_t c, const BchCode* code, uint8_t* out, uint32_t* s) {
    if (c != 0) std::memcpy(out, cw, c);
    uint8_t rem[96];
    bch_remainder(cw, c, cw + c, code, rem);
    if (bch_register_is_zero(rem, code->parity_bytes)) return {true, true, false};
    const GfTables* gf = nullptr;
    if (!bch_codeword_syndromes(rem, code, s, &gf)) return {false, false, false};
    const int t = code->poly->t;
    const uint64_t N = 8 * c + static_cast<uint64_t>(code->parity_bits);
    uint32_t work[2 * BCH_LOCATOR_MAX];
    std::copy(s, s + 2 * t, work);
    uint64_t roots[BCH_LOCATOR_MAX];
    const int found = decode_syndromes(work, t, N, gf, roots);
    if (found < 0) return {false, false, true};
    for (int i = 0; i < found; ++i) {
        if (roots[i] < 8 * c) flip_bit(out, roots[i]);
    }
    return {true, false, true};
}

// The search on a codeword whose remainder is not zero, from the received
// word's syndromes s. It works in the syndrome domain: a word's remainder is
// zero exactly when its syndromes are (bch_decoder.h), and flipping bit j
// adds X_j^i to S_i. So the second location, the two-pass check and every
// single-bit trial with its full decode follow from s, each at the cost of
// Berlekamp-Massey and a root search, never of a pass over the codeword; only
// accepted candidates are written out.
int candidates_from_syndromes(const uint8_t* codeword, uint64_t c, const BchCode* code, const GfTables* gf,
                              const uint32_t* s, uint8_t* out, int cap) {
    const int t = code->poly->t;
    const uint64_t N = 8 * c + static_cast<uint64_t>(code->parity_bits);

    // First location: nothing when nothing is found.
    uint64_t a[BCH_LOCATOR_MAX];
    int degree = 0;
    const int ka = bch_locate(s, t, N, gf, BCH_LOCATOR_MAX, BchRoots::all, a, &degree);
    if (ka <= 0) return 0;

    // Second location, on the received word with A flipped.
    uint32_t sa[2 * BCH_LOCATOR_MAX];
    std::copy(s, s + 2 * t, sa);
    add_positions(sa, t, N, a, ka, gf);
    uint64_t b[BCH_LOCATOR_MAX];
    int kb = 0;
    if (!bch_syndromes_zero(sa, t)) {
        kb = bch_locate(sa, t, N, gf, BCH_LOCATOR_MAX, BchRoots::all, b, &degree);
        if (kb == 0) kb = -1;
    }

    DataFlips taken[BCH_CANDIDATE_MAX];
    int count = 0;
    // Two-pass candidate: A and B flipped, when that is a codeword.
    if (kb >= 0 && kb <= t) {
        add_positions(sa, t, N, b, kb, gf);
        if (bch_syndromes_zero(sa, t)) taken[count++] = data_flips(a, ka, b, kb, 8 * c);
    }

    const int trial_max = 2 * t + 2;
    uint64_t trials[2 * 32 + 2];
    int ntrials = 0;
    if (kb > 0) {
        ntrials = kb < trial_max ? kb : trial_max;
        std::memcpy(trials, b, sizeof(uint64_t) * static_cast<size_t>(ntrials));
    } else {
        for (int i = 0; i < ka && ntrials < trial_max; ++i) {
            if (a[i] != 0) trials[ntrials++] = a[i] - 1;
            if (ntrials == trial_max) break;
            if (a[i] + 1 < N) trials[ntrials++] = a[i] + 1;
        }
    }
    ntrials = remove_repeats(trials, ntrials);

    // Single-bit trials, each decoded as the plain decoder would: a zero
    // remainder, or L <= t roots at positions that then give one.
    for (int i = 0; i < ntrials && count < cap; ++i) {
        const uint64_t j = trials[i];
        uint32_t sj[2 * BCH_LOCATOR_MAX];
        std::copy(s, s + 2 * t, sj);
        bch_syndromes_flip(sj, t, N, j, gf);
        uint64_t roots[BCH_LOCATOR_MAX];
        int found = 0;
        if (!bch_syndromes_zero(sj, t)) {
            found = decode_syndromes(sj, t, N, gf, roots);
            if (found < 0) continue;
        }
        DataFlips flips = data_flips(&j, 1, roots, found, 8 * c);
        bool seen = false;
        for (int q = 0; q < count && !seen; ++q) seen = same_flips(taken[q], flips);
        if (!seen) taken[count++] = flips;
    }

    for (int q = 0; q < count; ++q) {
        uint8_t* candidate = out + static_cast<uint64_t>(q) * c;
        if (c != 0) std::memcpy(candidate, codeword, c);
        for (int i = 0; i < taken[q].count; ++i) flip_bit(candidate, taken[q].bits[i]);
    }
    return count;
}

}  // namespace

int bch_codeword_candidates(const uint8_t* codeword, uint64_t size, uint64_t c, const BchPoly* poly,
                            uint8_t* out, int max_count) {
    if (max_count <= 0) return 0;
    const BchPoly* row = bch_catalogue_row(poly);
    if (row == nullptr || c > bch_data_bytes(row) || size != c + bch_parity_bytes(row)) return -1;
    const BchCode* code = bch_code_shared(row);
    if (code == nullptr) return -1;
    uint8_t rem[96];
    bch_remainder(codeword, c, codeword + c, code, rem);
    if (bch_register_is_zero(rem, code->parity_bytes)) return 0;  // a clean codeword has none
    const GfTables* gf = nullptr;
    uint32_t s[2 * BCH_LOCATOR_MAX];
    if (!bch_codeword_syndromes(rem, code, s, &gf)) return 0;
    return candidates_from_syndromes(codeword, c, code, gf, s, out, capped(max_count));
}

namespace {

// The syndromes of the first damaged codewords, kept from the base pass so
// that the walk need not read them again; later ones are read again.
constexpr int KEPT_SYNDROMES = 64;

struct KeptSyndromes {
    uint64_t q;
    uint32_t s[2 * BCH_LOCATOR_MAX];
};

struct CodewordSlot {
    uint64_t offset;  // data offset in the blob
    uint64_t length;  // data bytes
    bool readable;    // lies whole inside the coded bytes
    bool decoded;
    bool clean;       // zero remainder
};

}  // namespace

int bch_candidates(const uint8_t* coded, uint64_t coded_size, uint64_t blob_length, const BchPoly* poly,
                   uint8_t* out, int max_count) {
    if (max_count <= 0) return 0;
    const int cap = capped(max_count);
    const BchPoly* row = bch_catalogue_row(poly);
    if (row == nullptr) return -1;
    const uint64_t pb = bch_parity_bytes(row);
    if (blob_length == 0) {
        if (coded_size != pb) return -1;
        return bch_codeword_candidates(coded, pb, 0, row, out, cap);
    }
    const uint64_t k = bch_data_bytes(row);
    const uint64_t codewords = blob_length / k + (blob_length % k != 0 ? 1 : 0);
    const BchCode* code = bch_code_shared(row);
    if (code == nullptr) return -1;
    std::unique_ptr<uint8_t[]> base(new (std::nothrow) uint8_t[blob_length]);
    std::unique_ptr<CodewordSlot[]> slots(new (std::nothrow) CodewordSlot[codewords]);
    std::unique_ptr<uint64_t[]> coded_at(new (std::nothrow) uint64_t[codewords]);
    if (!base || !slots || !coded_at) return -1;
    std::unique_ptr<KeptSyndromes[]> kept(new (std::nothrow) KeptSyndromes[KEPT_SYNDROMES]);  // may be missing
    int nkept = 0;

    bool any_failed = false;
    uint64_t in = 0;
    for (uint64_t q = 0; q < codewords; ++q) {
        CodewordSlot& s = slots[q];
        s.offset = q * k;
        s.length = blob_length - s.offset < k ? blob_length - s.offset : k;
        s.readable = in <= coded_size && coded_size - in >= s.length + pb;
        s.decoded = false;
        s.clean = false;
        coded_at[q] = in;
        if (s.readable) {
            // A failed codeword keeps its received data bytes in the base.
            uint32_t syndromes[2 * BCH_LOCATOR_MAX];
            PlainDecode plain = decode_for_base(coded + in, s.length, code, base.get() + s.offset, syndromes);
            s.decoded = plain.decoded;
            s.clean = plain.clean;
            if (plain.syndromes && kept && nkept < KEPT_SYNDROMES) {
                kept[nkept].q = q;
                std::copy(syndromes, syndromes + 2 * row->t, kept[nkept].s);
                ++nkept;
            }
        } else {
            std::memset(base.get() + s.offset, 0, s.length);
        }
        any_failed = any_failed || !s.decoded;
        in += s.length + pb;
    }

    // Blob candidates from different codewords are equal only when both leave
    // the base unchanged, and those of one codeword are distinct because its
    // codeword candidates are: one flag replaces comparing whole blobs.
    bool base_taken = false;
    int count = 0;
    int next_kept = 0;
    for (uint64_t q = 0; q < codewords && count < cap; ++q) {
        const CodewordSlot& s = slots[q];
        if (s.decoded && any_failed) continue;
        if (!s.readable) continue;  // nothing there to search
        if (s.clean) continue;      // a clean codeword has no candidates
        const uint64_t scratch_size = s.length == 0 ? 16 : 16 * s.length;
        std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[scratch_size]);
        if (!scratch) break;
        // The same search as bch_codeword_candidates, which would compute
        // these syndromes again from the same remainder.
        while (next_kept < nkept && kept[next_kept].q < q) ++next_kept;
        const bool have = next_kept < nkept && kept[next_kept].q == q;
        const uint8_t* cw = coded + coded_at[q];
        int found = have ? candidates_from_syndromes(cw, s.length, code, gf_tables_get(row->m), kept[next_kept].s,
                                                     scratch.get(), BCH_CANDIDATE_MAX)
                         : bch_codeword_candidates(cw, s.length + pb, s.length, row, scratch.get(), BCH_CANDIDATE_MAX);
        for (int i = 0; i < found && count < cap; ++i) {
            const uint8_t* piece = scratch.get() + static_cast<uint64_t>(i) * s.length;
            bool is_base = std::memcmp(piece, base.get() + s.offset, s.length) == 0;
            if (is_base && base_taken) continue;
            base_taken = base_taken || is_base;
            uint8_t* blob = out + static_cast<uint64_t>(count) * blob_length;
            std::memcpy(blob, base.get(), blob_length);
            std::memcpy(blob + s.offset, piece, s.length);
            ++count;
        }
    }
    return count;
}
