// Candidate search: the worked example, the cap, the blob walk against a
// literal reference, and the properties a caller relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_decoder.h"
#include "bch/bch_search.h"

namespace {

using Bytes = std::vector<uint8_t>;

const BchPoly* row(uint16_t id) { return bch_poly_by_id(id); }

// The buffer is sized by bch_encoded_size and the encoder must report writing exactly that many
// bytes. A mismatch is recorded by EXPECT_EQ, but the buffer is still returned and the calling
// test goes on.
Bytes encode(const Bytes& blob, const BchPoly* p) {
    Bytes out(bch_encoded_size(blob.size(), p));
    EXPECT_EQ(bch_encode(blob.data(), blob.size(), p, out.data()), static_cast<int64_t>(out.size()));
    return out;
}

// Bit 0 is the most significant bit of byte 0: j = 3 selects mask 0x10 in that byte and j = 23
// selects 0x01 in byte 2. Flipping the same j twice restores the byte. The index is not checked,
// so j must stay below 8 * bytes.size().
void flip(Bytes& bytes, uint64_t j) { bytes[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8)); }

// Candidates come back packed, c bytes apart, and are split here into one vector per candidate.
// The buffer has room for 16 of them whatever max_count says, so a maximum of 100 relies on the
// search stopping at 16. The max with 1 keeps the buffer non-empty when c is 0.
std::vector<Bytes> codeword_candidates(const Bytes& cw, uint64_t c, const BchPoly* p, int max_count) {
    Bytes out(16 * std::max<uint64_t>(c, 1), 0);
    int n = bch_codeword_candidates(cw.data(), cw.size(), c, p, out.data(), max_count);
    std::vector<Bytes> result;
    for (int i = 0; i < n; ++i) result.emplace_back(out.begin() + i * c, out.begin() + (i + 1) * c);
    if (n < 0) result.push_back({0xDE, 0xAD});  // marks a failure in comparisons
    return result;
}

// Same unpacking as codeword_candidates, with whole blobs of `length` bytes as the stride. A
// negative return becomes the two-byte marker, so a failure differs from an empty result.
std::vector<Bytes> blob_candidates(const Bytes& coded, uint64_t length, const BchPoly* p, int max_count) {
    Bytes out(16 * std::max<uint64_t>(length, 1), 0);
    int n = bch_candidates(coded.data(), coded.size(), length, p, out.data(), max_count);
    std::vector<Bytes> result;
    for (int i = 0; i < n; ++i) result.emplace_back(out.begin() + i * length, out.begin() + (i + 1) * length);
    if (n < 0) result.push_back({0xDE, 0xAD});
    return result;
}

// The blob walk exactly as written, comparing whole blobs for distinctness.
std::vector<Bytes> reference_blob_candidates(const Bytes& coded, uint64_t length, const BchPoly* p, int cap) {
    const uint64_t k = bch_data_bytes(p);
    const uint64_t pb = bch_parity_bytes(p);
    Bytes base(length);
    std::vector<uint64_t> at, len;
    std::vector<bool> ok;
    uint64_t in = 0;
    // Coded pieces are c + pb bytes long, so the read position `in` runs ahead of `off`. For id 2,
    // 28 data bytes give codewords at coded offsets 0 and 16, with 14 data bytes in each. The last
    // codeword may be shorter than k, and a length of 0 records none at all.
    for (uint64_t off = 0; off < length; off += k) {
        uint64_t c = std::min(k, length - off);
        at.push_back(in);
        len.push_back(c);
        bool decoded = bch_decode_codeword(coded.data() + in, c + pb, c, p, base.data() + off, nullptr) == 0;
        // A codeword that does not decode contributes its received data bytes unchanged,
        // overwriting whatever the decoder may have left there. Candidates for another codeword
        // carry these raw bytes along.
        if (!decoded) std::memcpy(base.data() + off, coded.data() + in, c);
        ok.push_back(decoded);
        in += c + pb;
    }
    // Chooses between two walks: with at least one failure, only the failed codewords are
    // searched; with none, every codeword is.
    bool any_failed = std::find(ok.begin(), ok.end(), false) != ok.end();
    std::vector<Bytes> result;
    for (size_t q = 0; q < at.size() && static_cast<int>(result.size()) < cap; ++q) {
        if (ok[q] && any_failed) continue;
        Bytes cw(coded.begin() + at[q], coded.begin() + at[q] + len[q] + pb);
        for (const Bytes& piece : codeword_candidates(cw, len[q], p, 16)) {
            if (static_cast<int>(result.size()) >= cap) break;
            // Each candidate starts again from base and replaces a single codeword, so trials in
            // different codewords are not combined.
            Bytes blob = base;
            std::copy(piece.begin(), piece.end(), blob.begin() + q * k);
            // Different codewords can lead to the same blob. If the pieces found for two codewords
            // both equal what base already holds, both blobs equal base and the second is dropped.
            // The linear search keeps the order of first discovery, which the tests compare.
            if (std::find(result.begin(), result.end(), blob) == result.end()) result.push_back(blob);
        }
    }
    return result;
}

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(BchSearch, WorkedExampleOfId2) {
    const BchPoly* p = row(2);
    Bytes cw = encode(text("abc"), p);
    ASSERT_EQ(cw, (Bytes{0x61, 0x62, 0x63, 0x5f, 0x24}));
    // Three errors are one more than this code corrects. Bits 3 and 4 turn 0x61 into 0x79 (masks
    // 0x10 and 0x08), and bit 23 turns 0x63 into 0x62.
    flip(cw, 3);
    flip(cw, 4);
    flip(cw, 23);
    ASSERT_EQ(cw, (Bytes{0x79, 0x62, 0x62, 0x5f, 0x24}));
    Bytes out(3);
    EXPECT_EQ(bch_decode(cw.data(), cw.size(), 3, p, out.data(), nullptr), -1);
    uint64_t positions[32];
    // The finder reports one position, bit 2, which is not among the flipped bits 3, 4 and 23. A
    // reported position is therefore only a hint about a word that cannot be decoded. Flipping it
    // gives 0x59 in the first byte, and the finder then fails outright.
    ASSERT_EQ(bch_find_error_positions(cw.data(), cw.size(), 3, p, positions), 1);
    EXPECT_EQ(positions[0], 2u);
    Bytes second = cw;
    flip(second, 2);
    EXPECT_EQ(second, (Bytes{0x59, 0x62, 0x62, 0x5f, 0x24}));
    EXPECT_EQ(bch_find_error_positions(second.data(), second.size(), 3, p, positions), -1);

    // The sent data is second in the list. The comparison is between vectors, so the order is part
    // of the expectation: with a maximum of 1 the caller gets the other candidate and not "abc".
    const std::vector<Bytes> expected = {{0x39, 0x62, 0x22}, {0x61, 0x62, 0x63}};
    EXPECT_EQ(codeword_candidates(cw, 3, p, 16), expected);
    EXPECT_EQ(blob_candidates(cw, 3, p, 16), expected);
    EXPECT_EQ(codeword_candidates(cw, 3, p, 1), std::vector<Bytes>{expected[0]});
    EXPECT_EQ(blob_candidates(cw, 3, p, 1), std::vector<Bytes>{expected[0]});
}

TEST(BchSearch, MaximumCount) {
    const BchPoly* p = row(2);
    Bytes cw = {0x79, 0x62, 0x62, 0x5f, 0x24};
    // A zero or negative maximum must yield a count of 0 and not an error, because an error would
    // add the marker and make the result non-empty.
    EXPECT_TRUE(codeword_candidates(cw, 3, p, 0).empty());
    EXPECT_TRUE(codeword_candidates(cw, 3, p, -4).empty());
    EXPECT_TRUE(blob_candidates(cw, 3, p, 0).empty());
    EXPECT_EQ(codeword_candidates(cw, 3, p, 100).size(), 2u);
}

TEST(BchSearch, SizeMismatchAndEmptyBlob) {
    const BchPoly* p = row(0x0b);
    Bytes cw = encode(text("abc"), p);
    Bytes shorter(cw.begin(), cw.end() - 1);
    EXPECT_EQ(codeword_candidates(shorter, 3, p, 16), std::vector<Bytes>{Bytes({0xDE, 0xAD})});
    // An empty blob still occupies one codeword, ten bytes of parity for this id, so nine bytes
    // are a size mismatch while ten are accepted.
    EXPECT_EQ(blob_candidates(Bytes(9, 0), 0, p, 16), std::vector<Bytes>{Bytes({0xDE, 0xAD})});
    EXPECT_TRUE(blob_candidates(Bytes(10, 0), 0, p, 16).empty());  // clean
    // Nine errors in the parity of an empty blob: the one possible candidate
    // is the empty blob itself, at most once.
    Bytes damaged(10, 0);
    for (uint64_t j : {1, 5, 12, 20, 33, 41, 57, 66, 78}) flip(damaged, j);
    std::vector<Bytes> found = blob_candidates(damaged, 0, p, 16);
    // Whether a candidate turns up is left open. The marker would satisfy this size bound as well,
    // so the loop below, which demands empty blobs, is what catches a failure return.
    EXPECT_LE(found.size(), 1u);
    for (const Bytes& b : found) EXPECT_TRUE(b.empty());
}

TEST(BchSearch, CleanBlobGivesNothing) {
    const BchPoly* p = row(1);
    Bytes blob = text("a clean blob over several codewords of the smallest code");
    Bytes coded = encode(blob, p);
    EXPECT_TRUE(blob_candidates(coded, blob.size(), p, 16).empty());
    // The first 16 bytes are a complete codeword, 15 data bytes and one parity byte, so the
    // single-codeword search can be checked on clean input too.
    Bytes cw(coded.begin(), coded.begin() + 16);
    EXPECT_TRUE(codeword_candidates(cw, 15, p, 16).empty());
}

// A two-bit error that the single-error code "corrects" into other data.
Bytes miscorrected_codeword(const Bytes& data, const BchPoly* p, Bytes& wrong) {
    // Tries each unordered pair of bits among the data and parity bits, N in total, until the
    // decoder reports success with data other than what was sent. The padding after the last
    // parity bit is left alone. If no pair works, the failure is recorded and the undamaged
    // codeword is returned.
    Bytes cw = encode(data, p);
    const uint64_t N = 8 * data.size() + p->parity_bits;
    for (uint64_t a = 0; a < N; ++a) {
        for (uint64_t b = a + 1; b < N; ++b) {
            Bytes bad = cw;
            flip(bad, a);
            flip(bad, b);
            wrong.assign(data.size(), 0);
            if (bch_decode_codeword(bad.data(), bad.size(), data.size(), p, wrong.data(), nullptr) == 0 &&
                wrong != data) {
                return bad;
            }
        }
    }
    ADD_FAILURE() << "no miscorrecting pattern";
    return cw;
}

TEST(BchSearch, WrongPlainDecodeComesFirst) {
    const BchPoly* p = row(1);
    Bytes data = text("abc");
    Bytes wrong;
    Bytes bad = miscorrected_codeword(data, p, wrong);
    // The plain decode succeeds here with wrong data, so success alone does not prove the result.
    // The search has to offer that decode first and then the alternatives.
    std::vector<Bytes> found = codeword_candidates(bad, 3, p, 16);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0], wrong);
    // Every later candidate comes from a one-bit trial and is a decodable
    // neighbour, distinct from the first.
    for (size_t i = 1; i < found.size(); ++i) EXPECT_NE(found[i], wrong);
    // The blob decoded, so its search walks every codeword.
    EXPECT_EQ(blob_candidates(bad, 3, p, 16), found);
}

TEST(BchSearch, OnlyFailedCodewordsAreSearched) {
    const BchPoly* p = row(2);
    Bytes blob = text("abcdefghijklmnopqrstuvwxyz01");  // 14 + 14 bytes
    Bytes coded = encode(blob, p);
    // One correctable error in the first codeword; the second one fails.
    flip(coded, 9);
    // Bit offset of the second codeword, after 14 data bytes and 2 parity bytes.
    const uint64_t second = 8 * 16;
    uint64_t positions[32];
    int tries = 0;
    std::mt19937 rng(9);
    std::vector<Bytes> found;
    Bytes damaged;
    do {  // three random errors in the second codeword until the plain decode fails
        damaged = coded;
        // The range covers 112 data bits and 14 parity bits, so the two padding bits at the end
        // are not touched. Positions may repeat, and an equal pair cancels out, which is one
        // reason why an attempt can still decode.
        for (int e = 0; e < 3; ++e) flip(damaged, second + rng() % (8 * 14 + 14));
        Bytes tail(damaged.begin() + 16, damaged.end());
        Bytes out(14);
        // In a do-while loop, continue jumps to the condition, so a rejected attempt still counts
        // towards the limit of 1000.
        if (bch_decode_codeword(tail.data(), tail.size(), 14, p, out.data(), nullptr) == 0) continue;
        if (bch_find_error_positions(tail.data(), tail.size(), 14, p, positions) <= 0) continue;
        found = blob_candidates(damaged, blob.size(), p, 16);
    } while (found.empty() && ++tries < 1000);
    ASSERT_FALSE(found.empty());
    for (const Bytes& b : found) {
        EXPECT_TRUE(std::equal(blob.begin(), blob.begin() + 14, b.begin()));  // first as decoded
    }
    EXPECT_EQ(found, reference_blob_candidates(damaged, blob.size(), p, 16));
}

TEST(BchSearch, BlobWalkMatchesTheLiteralRule) {
    std::mt19937_64 rng(1234);
    int with_candidates = 0, capped = 0;
    for (uint16_t id : {0x01, 0x02, 0x05, 0x07}) {
        const BchPoly* p = row(id);
        const uint64_t k = bch_data_bytes(p);
        for (int round = 0; round < 60; ++round) {
            uint64_t length = 1 + rng() % (12 * k);
            Bytes blob(length);
            for (auto& b : blob) b = static_cast<uint8_t>(rng() % 4);  // repeats make equal candidates likely
            Bytes coded = encode(blob, p);
            // Scales the damage with the blob: a length of k gives 1 to 7 flips and a length of 12
            // * k gives 1 to 51. The rounds thus mix blobs that decode with blobs that have failed
            // codewords.
            int errors = 1 + static_cast<int>(rng() % (4 * length / k + 3));
            for (int e = 0; e < errors; ++e) flip(coded, rng() % (8 * coded.size()));
            for (int cap : {16, 5, 100}) {
                std::vector<Bytes> found = blob_candidates(coded, length, p, cap);
                // The reference has no limit of its own beyond its argument, so a request for 100
                // is compared with a reference run at 16.
                ASSERT_EQ(found, reference_blob_candidates(coded, length, p, std::min(cap, 16)))
                    << "id " << id << " round " << round << " cap " << cap;
                for (size_t i = 0; i < found.size(); ++i) {
                    for (size_t j = i + 1; j < found.size(); ++j) ASSERT_NE(found[i], found[j]);
                }
                if (cap == 100) {
                    with_candidates += !found.empty();
                    capped += found.size() == 16;
                }
            }
        }
    }
    // Guards against a hollow pass: two empty lists compare equal, so more than 50 of the 240
    // rounds must have produced candidates.
    EXPECT_GT(with_candidates, 50);
    EXPECT_GT(capped, 5);  // the cap of 16 was reached with a maximum of 100
}

TEST(BchSearch, CandidatesIncludeTheTruthForOneErrorBeyondT) {
    // t + 1 errors: a one-bit trial on a true error position leaves t, which
    // the decoder fixes, whenever that position is on the trial list.
    const BchPoly* p = row(0x0b);
    std::mt19937_64 rng(77);
    int hits = 0;
    for (int round = 0; round < 200; ++round) {
        Bytes data(40);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        Bytes cw = encode(data, p);
        std::vector<uint64_t> flips;
        while (flips.size() < 9) {
            uint64_t j = rng() % (8 * 40 + 80);
            // The nine positions must be distinct, since a repeated flip would undo itself and
            // leave fewer than t + 1 errors. They are drawn from 320 data bits and 80 parity bits.
            if (std::find(flips.begin(), flips.end(), j) == flips.end()) flips.push_back(j);
        }
        for (uint64_t j : flips) flip(cw, j);
        std::vector<Bytes> found = codeword_candidates(cw, 40, p, 16);
        for (size_t i = 0; i < found.size(); ++i) {
            for (size_t j = i + 1; j < found.size(); ++j) ASSERT_NE(found[i], found[j]);
        }
        Bytes out(40);
        for (const Bytes& f : found) {
            Bytes recoded = encode(f, p);  // every candidate is a codeword's data
            ASSERT_EQ(bch_decode_codeword(recoded.data(), recoded.size(), 40, p, out.data(), nullptr), 0);
        }
        // Counts the rounds in which the sent data was offered. Finding it is not guaranteed for a
        // given round, so the test asks for at least one hit.
        hits += std::find(found.begin(), found.end(), data) != found.end();
    }
    EXPECT_GT(hits, 0);
    std::printf("t+1 errors, id 000b: the sent data was among the candidates in %d of 200\n", hits);
}

}  // namespace

namespace {

TEST(BchSearch, GarbageInputStaysWithinTheContract) {
    std::mt19937_64 rng(4242);
    for (uint16_t id : {0x01, 0x02, 0x07, 0x0b, 0x16, 0x2e, 0x52}) {
        const BchPoly* p = row(id);
        const uint64_t k = bch_data_bytes(p);
        for (int round = 0; round < 12; ++round) {
            // Lengths start at 0, so the empty blob can occur, and stay below both three
            // codewords' worth of data and 700 bytes.
            uint64_t length = rng() % std::min<uint64_t>(3 * k, 700);
            Bytes coded(bch_encoded_size(length, p));
            for (auto& b : coded) b = static_cast<uint8_t>(rng());
            Bytes out(std::max<uint64_t>(length, 1));
            int32_t count = -1;
            if (bch_decode(coded.data(), coded.size(), length, p, out.data(), &count) == 0) {
                EXPECT_GE(count, 0);
                // The bound is t corrections per codeword, with the codeword count rounded up: 15
                // bytes at k = 14 give 28 / 14 = 2. A length of 0 rounds to 0, so the last term
                // adds its one codeword.
                EXPECT_LE(static_cast<uint64_t>(count), p->t * ((length + k - 1) / k + (length == 0)));
            }
            std::vector<Bytes> found = blob_candidates(coded, length, p, 16);
            ASSERT_LE(found.size(), 16u);
            for (size_t i = 0; i < found.size(); ++i) {
                if (found[i] == Bytes({0xDE, 0xAD})) ADD_FAILURE() << "size judged wrong, id " << id;
                // Blobs of length 0 are all equal, so the distinctness check is skipped for them.
                for (size_t j = i + 1; j < found.size() && length != 0; ++j) ASSERT_NE(found[i], found[j]);
            }
        }
    }
}

}  // namespace
