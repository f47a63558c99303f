// Rewriting an entry from its verified blob: decode_entry handing back the
// blob instead of the content, and encode_entry_blob building the stored
// bytes again from it, byte for byte, over the coding settings, after
// repairs by each layer and after the candidate search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bch/bch_catalogue.h"
#include "codec/crc16.h"
#include "codec/entry_codec.h"
#include "codec/sha256.h"
#include "entry_fixture.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Encoding {
    Bytes stored;
    EncodedEntry entry;  // its stored block released, the bytes copied out
};

Encoding encode(const Bytes& content, int level, int rs_level, int bch_t, const BchPoly* pinned = nullptr)
{
    Encoding e;
    e.stored = encode_whole(content, settings_of(level, rs_level, bch_t, pinned), &e.entry);
    return e;
}

// The header values, asking for the blob back.
EntryCodingParams params_of(const EncodedEntry& entry, int rs_level, uint64_t orig_size)
{
    EntryCodingParams p = params_of(entry, rs_level);
    p.max_content_length = orig_size;
    p.keep_blob = true;
    return p;
}

// Decodes with keep_blob; on success checks what comes back and returns the
// stored bytes built again from the blob.
struct Rewritten {
    int status = -1;
    Bytes blob;
    Bytes stored;
};

Rewritten rewrite(const Bytes& stored, const EntryCodingParams& params, uint64_t orig_size)
{
    Rewritten r;
    DecodedEntry out;
    Crc16Report report;
    r.status = decode_entry(stored.data(), stored.size(), params, &out, &report);
    if (r.status != 0) {
        EXPECT_EQ(out.blob, nullptr);
        return r;
    }
    EXPECT_EQ(out.content, nullptr) << "the blob comes back in place of the content";
    EXPECT_EQ(out.length, orig_size);
    r.blob.assign(out.blob.get(), out.blob.get() + params.blob_size);
    EXPECT_EQ(crc16_compute(r.blob.data(), r.blob.size()), params.crc16);
    MallocPtr<uint8_t> again;
    uint64_t again_size = 0;
    EXPECT_EQ(encode_entry_blob(r.blob.data(), params, &again, &again_size), 0);
    r.stored.assign(again.get(), again.get() + again_size);
    return r;
}

TEST(EntryRewrite, StoredBytesComeBackExactlyOverTheSettings)
{
    const std::vector<std::pair<const char*, Bytes>> contents = {
        {"empty", Bytes{}},
        {"short text", Bytes{'a', 'b', 'c', '\n'}},
        {"random", random_bytes(5000, 1)},
        {"text", Bytes(30000, 'x')},
        {"random, several m = 22 codewords", random_bytes(700000, 2)},
    };
    struct Setting {
        int level, rs_level, bch_t;
        const BchPoly* pinned;
    };
    const std::vector<Setting> settings = {
        {6, 2, 8, nullptr},  {0, 0, 0, nullptr},  {0, 4, 0, nullptr}, {6, 0, 1, nullptr},
        {1, 1, 32, nullptr}, {0, 3, 2, nullptr},  {6, 2, 0, bch_poly_by_id(11)},
    };
    for (const auto& [name, content] : contents) {
        for (const Setting& s : settings) {
            if (content.size() > 100000 && s.bch_t == 32)
                continue;  // slow to encode, nothing new to show
            SCOPED_TRACE(std::string(name) + " level " + std::to_string(s.level) + " rs " +
                         std::to_string(s.rs_level) + " t " + std::to_string(s.bch_t));
            const Encoding e = encode(content, s.level, s.rs_level, s.bch_t, s.pinned);
            const Rewritten r = rewrite(e.stored, params_of(e.entry, s.rs_level, content.size()),
                                        content.size());
            ASSERT_EQ(r.status, 0);
            EXPECT_EQ(r.blob.size(), e.entry.blob_size);
            if (e.entry.level_used == 0) {
                EXPECT_EQ(r.blob, content);
            }
            EXPECT_EQ(r.stored, e.stored);
        }
    }
}

// Large payloads are encoded in stretches on several threads: the stretch
// seams (4 MiB of input) must not show.
TEST(EntryRewrite, PayloadsOfManyStretchesComeBackExactly)
{
    const Bytes content = random_bytes((uint64_t{9} << 20) + 12345, 12);
    for (int rs_level : {0, 2}) {
        for (int bch_t : {0, 8}) {
            SCOPED_TRACE("rs " + std::to_string(rs_level) + " t " + std::to_string(bch_t));
            const Encoding e = encode(content, 0, rs_level, bch_t);
            const Rewritten r = rewrite(e.stored, params_of(e.entry, rs_level, content.size()), content.size());
            ASSERT_EQ(r.status, 0);
            EXPECT_TRUE(r.stored == e.stored);
        }
    }
}

TEST(EntryRewrite, RepairedBytesAndBitsComeBackAsWritten)
{
    const Bytes content = random_bytes(20000, 3);
    struct Case {
        const char* name;
        int rs_level, bch_t;
        std::vector<std::pair<uint64_t, uint8_t>> flips;  // offset, XOR mask
    };
    const std::vector<Case> cases = {
        {"bytes for Reed-Solomon", 2, 8, {{5, 0xFF}, {300, 0x11}, {301, 0x22}, {9000, 0x80}}},
        {"bits for BCH", 0, 8, {{7, 0x01}, {4000, 0x40}, {12000, 0x02}}},
        {"parity bytes of both", 2, 8, {{239, 0x0F}, {20500, 0x10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoding e = encode(content, 6, c.rs_level, c.bch_t);
        Bytes damaged = e.stored;
        for (const auto& [offset, mask] : c.flips)
            damaged.at(offset) ^= mask;
        const Rewritten r = rewrite(damaged, params_of(e.entry, c.rs_level, content.size()), content.size());
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.stored, e.stored);
    }
}

// The codeword of "abc" under id 0002 (t = 2) is 61 62 63 5f 24; with bits
// 3, 4 and 23 flipped the plain decode fails and a candidate restores it.
TEST(EntryRewrite, BlobFromTheCandidateSearchComesBackAsWritten)
{
    const Bytes content = {'a', 'b', 'c'};
    const Encoding e = encode(content, 0, 0, 0, bch_poly_by_id(0x02));
    ASSERT_EQ(e.stored, (Bytes{0x61, 0x62, 0x63, 0x5f, 0x24}));
    const Bytes damaged = {0x79, 0x62, 0x62, 0x5f, 0x24};
    const Rewritten r = rewrite(damaged, params_of(e.entry, 0, 3), 3);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.blob, content);
    EXPECT_EQ(r.stored, e.stored);
}

TEST(EntryRewrite, FailedDecodeGivesNoBlob)
{
    const Bytes content = random_bytes(3000, 4);
    const Encoding e = encode(content, 0, 0, 0);
    Bytes damaged = e.stored;
    damaged[100] ^= 1;  // no code to repair it: the CRC-16 fails
    const EntryCodingParams params = params_of(e.entry, 0, content.size());
    DecodedEntry out;
    Crc16Report report;
    EXPECT_EQ(decode_entry(damaged.data(), damaged.size(), params, &out, &report), -1);
    EXPECT_TRUE(report.present);
    EXPECT_EQ(out.blob, nullptr);
    EXPECT_EQ(out.content, nullptr);
}

TEST(EntryRewrite, ParametersThatNameNoCodingAreRefused)
{
    const Bytes blob = {1, 2, 3};
    EntryCodingParams params;
    params.blob_size = blob.size();
    struct Case {
        const char* name;
        bool bch_flag;
        uint16_t id;
        int rs_level;
    };
    for (const Case& c : std::vector<Case>{{"rs_level 5", false, 0, 5},
                                           {"rs_level -1", false, 0, -1},
                                           {"BCH id 0", true, 0, 2},
                                           {"BCH id 83", true, 83, 2}}) {
        SCOPED_TRACE(c.name);
        params.bch_flag = c.bch_flag;
        params.bch_poly_id = c.id;
        params.rs_level = c.rs_level;
        MallocPtr<uint8_t> stored(static_cast<uint8_t*>(std::malloc(16)));  // must be released and cleared
        uint64_t stored_size = 99;
        EXPECT_EQ(encode_entry_blob(blob.data(), params, &stored, &stored_size), -1);
        EXPECT_EQ(stored, nullptr);
        EXPECT_EQ(stored_size, 0u);
    }
}

}  // namespace
