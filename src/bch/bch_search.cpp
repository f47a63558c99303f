#include "bch/bch_search.h"

#include <cstring>
#include <memory>
#include <new>

#include "bch/bch.h"
#include "bch/bch_code.h"
#include "bch/bch_decoder.h"

namespace {

int capped(int max_count) { return max_count > BCH_CANDIDATE_MAX ? BCH_CANDIDATE_MAX : max_count; }

void flip_bit(uint8_t* bytes, uint64_t j) { bytes[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8)); }

bool contains(const uint64_t* list, int count, uint64_t value) {
    for (int i = 0; i < count; ++i) {
        if (list[i] == value) return true;
    }
    return false;
}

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

// Candidate 0 from the union of the two locations, when it is a codeword.
bool two_pass_candidate(const uint8_t* codeword, uint64_t size, uint64_t c, const BchCode* code,
                        const uint64_t* a, int ka, const uint64_t* b, int kb, uint8_t* out) {
    std::unique_ptr<uint64_t[]> merged(new (std::nothrow) uint64_t[static_cast<size_t>(ka + kb) + 1]);
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size]);
    if (!merged || !copy) return false;
    int count = 0;
    for (int i = 0; i < ka; ++i) {
        if (!contains(b, kb, a[i])) merged[count++] = a[i];
    }
    for (int i = 0; i < kb; ++i) {
        if (!contains(a, ka, b[i])) merged[count++] = b[i];
    }
    std::memcpy(copy.get(), codeword, size);
    for (int i = 0; i < count; ++i) flip_bit(copy.get(), merged[i]);
    uint8_t rem[96];
    bch_remainder(copy.get(), c, copy.get() + c, code, rem);
    if (!bch_register_is_zero(rem, code->parity_bytes)) return false;
    if (c != 0) std::memcpy(out, copy.get(), c);
    return true;
}

bool differs_from_all(const uint8_t* candidate, const uint8_t* out, int count, uint64_t c) {
    for (int i = 0; i < count; ++i) {
        if (std::memcmp(candidate, out + static_cast<uint64_t>(i) * c, c) == 0) return false;
    }
    return true;
}

}  // namespace

int bch_codeword_candidates(const uint8_t* codeword, uint64_t size, uint64_t c, const BchPoly* poly,
                            uint8_t* out, int max_count) {
    if (max_count <= 0) return 0;
    const int cap = capped(max_count);
    const BchPoly* row = bch_catalogue_row(poly);
    if (row == nullptr || c > bch_data_bytes(row) || size != c + bch_parity_bytes(row)) return -1;
    const BchCode* code = bch_code_shared(row);
    if (code == nullptr) return -1;
    const int t = row->t;
    const uint64_t N = 8 * c + row->parity_bits;

    uint64_t a[BCH_LOCATOR_MAX];
    uint64_t b[BCH_LOCATOR_MAX];
    int ka = bch_find_error_positions(codeword, size, c, row, a);
    if (ka <= 0) return 0;

    int count = 0;
    int kb = -1;
    std::unique_ptr<uint8_t[]> second(new (std::nothrow) uint8_t[size]);
    if (second) {
        std::memcpy(second.get(), codeword, size);
        for (int i = 0; i < ka; ++i) flip_bit(second.get(), a[i]);
        kb = bch_find_error_positions(second.get(), size, c, row, b);
        second.reset();
        if (kb >= 0 && kb <= t && two_pass_candidate(codeword, size, c, code, a, ka, b, kb, out)) {
            count = 1;
        }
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

    for (int i = 0; i < ntrials && count < cap; ++i) {
        std::unique_ptr<uint8_t[]> trial(new (std::nothrow) uint8_t[size]);
        std::unique_ptr<uint8_t[]> decoded(new (std::nothrow) uint8_t[c + 1]);
        if (!trial || !decoded) break;
        std::memcpy(trial.get(), codeword, size);
        flip_bit(trial.get(), trials[i]);
        if (bch_decode_codeword(trial.get(), size, c, row, decoded.get(), nullptr) != 0) continue;
        if (!differs_from_all(decoded.get(), out, count, c)) continue;
        if (c != 0) std::memcpy(out + static_cast<uint64_t>(count) * c, decoded.get(), c);
        ++count;
    }
    return count;
}

namespace {

struct CodewordSlot {
    uint64_t offset;  // data offset in the blob
    uint64_t length;  // data bytes
    bool readable;    // lies whole inside the coded bytes
    bool decoded;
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
    std::unique_ptr<uint8_t[]> base(new (std::nothrow) uint8_t[blob_length]);
    std::unique_ptr<CodewordSlot[]> slots(new (std::nothrow) CodewordSlot[codewords]);
    std::unique_ptr<uint64_t[]> coded_at(new (std::nothrow) uint64_t[codewords]);
    if (!base || !slots || !coded_at) return -1;

    bool any_failed = false;
    uint64_t in = 0;
    for (uint64_t q = 0; q < codewords; ++q) {
        CodewordSlot& s = slots[q];
        s.offset = q * k;
        s.length = blob_length - s.offset < k ? blob_length - s.offset : k;
        s.readable = in <= coded_size && coded_size - in >= s.length + pb;
        s.decoded = false;
        coded_at[q] = in;
        if (s.readable) {
            const uint8_t* cw = coded + in;
            s.decoded = bch_decode_codeword(cw, s.length + pb, s.length, row, base.get() + s.offset, nullptr) == 0;
            // A failed codeword keeps its received data bytes in the base.
            if (!s.decoded) std::memcpy(base.get() + s.offset, cw, s.length);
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
    for (uint64_t q = 0; q < codewords && count < cap; ++q) {
        const CodewordSlot& s = slots[q];
        if (s.decoded && any_failed) continue;
        if (!s.readable) continue;  // nothing there to search
        const uint64_t scratch_size = s.length == 0 ? 16 : 16 * s.length;
        std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[scratch_size]);
        if (!scratch) break;
        int found = bch_codeword_candidates(coded + coded_at[q], s.length + pb, s.length, row, scratch.get(),
                                            BCH_CANDIDATE_MAX);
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
