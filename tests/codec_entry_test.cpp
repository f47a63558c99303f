// Entry pipeline: round trips over the settings, the header values it hands
// out, the size equations on untrusted headers, the CRC-16 diagnostics, and
// recovery through Reed-Solomon, BCH and the candidate search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_catalogue.h"
#include "codec/crc16.h"
#include "codec/entry_codec.h"
#include "codec/lz_stage.h"
#include "codec/sha256.h"
#include "entry_fixture.h"
#include "rs/rs.h"
#include "test_support.h"
#include "util/alloc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One encode and its status.
struct Encoded {
    EncodedEntry entry;
    // Starts at the failure value, so an Encoded that never went through encode() cannot pass for
    // a success.
    int status = -1;
    // Copies the raw buffer into a vector, so a test can damage, lengthen or shorten it and leave
    // the entry as it was.
    Bytes stored() const { return Bytes(entry.stored.get(), entry.stored.get() + entry.stored_size); }
};

// Fills the caller's object in place instead of returning a new one. RefusesInvalidSettings needs
// this: it puts a buffer in out->entry first and checks that the call released it.
void encode(const Bytes& content, const EncodeSettings& settings, Encoded* out)
{
    out->status = encode_entry(content.data(), content.size(), settings, &out->entry);
}

// What an entry header would hold after this encode.
struct Header {
    // The defaults describe a plain stored entry with no compression, BCH or Reed-Solomon, so the
    // "hello" checks in CrcMismatchLines set just the digest, the size and the CRC-16.
    int level = 0;
    bool bch_flag = false;
    uint16_t bch_poly_id = 0;
    int rs_level = 0;
    uint8_t sha256[32] = {};
    uint64_t blob_size = 0;
    uint16_t crc16 = 0;

    // The digest array decays to a pointer on assignment, so the result refers to this Header and
    // must not outlive it. Calls such as decode(x, header_of(...).params()) work because the
    // temporary Header lives until the end of the full expression. max_content_length is not set
    // here and keeps its default.
    EntryCodingParams params() const
    {
        EntryCodingParams p;
        p.level = level;
        p.bch_flag = bch_flag;
        p.bch_poly_id = bch_poly_id;
        p.rs_level = rs_level;
        p.sha256 = sha256;
        p.blob_size = blob_size;
        p.crc16 = crc16;
        return p;
    }
};

// rs_level comes from the caller because it is not read from the encode result. The level is
// level_used, not the one asked for: content that lzip did not shrink is stored with level 0, and
// the header has to say so.
Header header_of(const EncodedEntry& entry, int rs_level)
{
    Header header;
    header.level = entry.level_used;
    header.bch_flag = entry.bch_applied;
    header.bch_poly_id = entry.bch_poly_id;
    header.rs_level = rs_level;
    std::memcpy(header.sha256, entry.sha256, 32);
    header.blob_size = entry.blob_size;
    header.crc16 = entry.crc16;
    return header;
}

struct Decoded {
    int status = -1;
    Bytes content;
    bool content_present = false;
    int32_t rs_corrected = -1;
    int32_t bch_corrected = -1;
    std::string err;
};

// Gives decode_entry output objects that already hold stale values, so that a path which returns
// without resetting them shows up as a leftover buffer, a count of 99 or a CRC-16 line that should
// not be there.
Decoded decode(const uint8_t* stored, uint64_t stored_size, const EntryCodingParams& params)
{
    Decoded result;
    DecodedEntry out;
    out.content.reset(static_cast<uint8_t*>(std::malloc(16)));  // must be released and cleared by the call
    // 99 matches no count expected in these tests, so a count that was never written cannot look
    // like a correct 0.
    out.rs_corrected = 99;
    out.bch_corrected = 99;
    Crc16Report report;
    report.present = true;  // must be cleared by the call
    result.status = decode_entry(stored, stored_size, params, &out, &report);
    // A report with nothing to say becomes an empty string, which the expect helpers compare
    // against.
    result.err = crc16_report_line(report);
    // Kept apart from the copied bytes, because an empty content vector cannot tell a released
    // buffer from one left behind by a failed decode.
    result.content_present = out.content != nullptr;
    // The bytes are copied on success alone, since out.length describes the buffer only then. An
    // empty entry passes whether its content pointer is null or not: both leave an empty vector.
    if (out.content != nullptr && result.status == 0)
        result.content.assign(out.content.get(), out.content.get() + out.length);
    result.rs_corrected = out.rs_corrected;
    result.bch_corrected = out.bch_corrected;
    return result;
}

Decoded decode(const Bytes& stored, const EntryCodingParams& params)
{
    return decode(stored.data(), stored.size(), params);
}

// A successful decode gives the content with these counts and prints nothing.
void expect_decoded(const Decoded& decoded, const Bytes& content, int32_t rs_corrected,
                    int32_t bch_corrected)
{
    // A fatal assertion in a helper leaves the helper, not the test. It stops the comparisons
    // below from adding noise after a failed decode, and the calling test goes on.
    ASSERT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.content, content);
    EXPECT_EQ(decoded.rs_corrected, rs_corrected);
    EXPECT_EQ(decoded.bch_corrected, bch_corrected);
    EXPECT_EQ(decoded.err, "");
}

// A failed decode leaves no content and both counts at 0, and reports
// exactly err (the CRC-16 finding, or none).
void expect_decode_failure(const Decoded& decoded, const std::string& err)
{
    EXPECT_EQ(decoded.status, -1);
    EXPECT_FALSE(decoded.content_present);
    EXPECT_EQ(decoded.rs_corrected, 0);
    EXPECT_EQ(decoded.bch_corrected, 0);
    EXPECT_EQ(decoded.err, err);
}

// Text-like bytes that lzip shrinks well.
Bytes compressible_bytes(std::size_t count, uint64_t seed)
{
    static const char* const words[] = {"archive ", "entry ", "blob ", "codeword ", "parity ",
                                        "\n", "block ", "symbol ", "digest ", "0123 "};
    // The standard fixes the output of mt19937_64 for a given seed, and the plain modulo below
    // avoids the library-dependent distributions, so each count and seed give the same bytes on
    // every platform.
    std::mt19937_64 generator(seed);
    Bytes bytes;
    while (bytes.size() < count) {
        const char* word = words[generator() % 10];
        bytes.insert(bytes.end(), word, word + std::strlen(word));
    }
    // The last word usually runs past count and is cut here. A count of 0 skips the loop and gives
    // an empty vector.
    bytes.resize(count);
    return bytes;
}

Bytes sha256_of(const Bytes& bytes)
{
    Bytes digest(32);
    sha256_compute(bytes.data(), bytes.size(), digest.data());
    return digest;
}

// Undoes Reed-Solomon and BCH with the layer codecs themselves, giving the
// blob the header's CRC-16 should describe.
bool peel_layers(const EncodedEntry& entry, int rs_level, Bytes* blob)
{
    // A null poly stands for "no BCH layer" in the rest of this function and leads to the plain
    // copy below.
    const BchPoly* poly = entry.bch_applied ? bch_poly_by_id(entry.bch_poly_id) : nullptr;
    // Reed-Solomon wraps the BCH output, so the size between the two layers has to be worked out
    // from the blob size before the outer layer can be undone.
    const uint64_t payload_size = poly ? bch_encoded_size(entry.blob_size, poly) : entry.blob_size;
    // Each buffer holds exactly what its decoder must write, so that the
    // sanitizer build sees a decoder writing past it; at least one byte, so
    // that an empty one still has a pointer to pass.
    Bytes payload(std::max<uint64_t>(payload_size, 1));
    // The parity per block is 8 bytes times the level. At level 0 that is 0 parity bytes, and the
    // call has to pass the payload through unchanged.
    if (rs_decode(entry.stored.get(), entry.stored_size, payload_size, 8 * rs_level, payload.data(),
                  nullptr) != 0)
        return false;
    // Like the payload, the blob gets at least one byte so that data() is a usable pointer. The
    // resize at the end takes an empty blob back to size 0.
    blob->assign(std::max<uint64_t>(entry.blob_size, 1), 0);
    if (poly == nullptr)
        std::memcpy(blob->data(), payload.data(), entry.blob_size);
    else if (bch_decode(payload.data(), payload_size, entry.blob_size, poly, blob->data(),
                        nullptr) != 0)
        return false;
    blob->resize(entry.blob_size);
    return true;
}

std::string hex4(uint16_t value)
{
    // Four hex digits and the terminator need 5 bytes. The zero padding matters to the expected
    // lines: 0x00a0 prints as 00a0.
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// Rebuilds the expected diagnostic from its two values. CrcMismatchLines also compares against
// literal text, so an error in this helper cannot hide one in the real message.
std::string mismatch_line(uint16_t stored, uint16_t computed)
{
    return "entry CRC16 mismatch (stored " + hex4(stored) + ", computed " + hex4(computed) + "): data corrupt";
}

std::string zero_crc_line(uint16_t computed)
{
    return "entry CRC16 is 0000 but the decoded blob computes to " + hex4(computed) +
           ": this archive predates the CRC16 migration, or the data is corrupt; re-create it";
}

// Bits are numbered from the most significant end of each byte: bit 0 is 0x80 of byte 0, and bit
// 11 is 0x10 of byte 1. The worked example's bits 3, 4 and 23 rely on this order.
void flip_bit(Bytes* bytes, uint64_t bit)
{
    (*bytes)[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
}

// Checks one encode against the layer codecs and decodes it back.
void check_round_trip(const Bytes& content, const EncodeSettings& settings)
{
    Encoded encoded;
    encode(content, settings, &encoded);
    ASSERT_EQ(encoded.status, 0);
    const EncodedEntry& entry = encoded.entry;

    // The digest covers the original content, while the CRC-16 checked further down covers the
    // blob, which may be compressed.
    EXPECT_EQ(Bytes(entry.sha256, entry.sha256 + 32), sha256_of(content));
    // Level 0 in the result means the content was stored as it is. Otherwise the level must be the
    // requested one and the blob strictly shorter, since a tie counts as no gain.
    if (entry.level_used != 0) {
        EXPECT_EQ(entry.level_used, settings.level);
        EXPECT_LT(entry.blob_size, content.size());
    } else {
        EXPECT_EQ(entry.blob_size, content.size());
    }

    // Works out the expected code independently of the encoder: a pinned code wins over t, then
    // comes the automatic choice for this size, then the fallback. With no pinned code and t = 0
    // the pointer stays null and no BCH is expected.
    const BchPoly* expected_poly = settings.pinned_poly;
    if (expected_poly == nullptr && settings.bch_t > 0) {
        // The choice depends on the size of the blob, not of the content, so compression can lead
        // to a different code.
        expected_poly = bch_auto_poly(entry.blob_size, settings.bch_t);
        if (expected_poly == nullptr)
            expected_poly = bch_fallback_poly(settings.bch_t);
    }
    EXPECT_EQ(entry.bch_applied, expected_poly != nullptr);
    EXPECT_EQ(entry.bch_poly_id, expected_poly ? expected_poly->id : 0);
    const uint64_t payload_size =
        expected_poly ? bch_encoded_size(entry.blob_size, expected_poly) : entry.blob_size;
    // Reed-Solomon is applied to the BCH output, so its size is computed from payload_size and not
    // from the blob.
    const uint64_t stored_size =
        settings.rs_level ? rs_encoded_size(payload_size, 8 * settings.rs_level) : payload_size;
    EXPECT_EQ(entry.stored_size, stored_size);
    // The size function that needs no data must agree with what the encoder really produced,
    // because the decoder is expected to refuse any other stored size.
    EXPECT_EQ(entry_stored_size(entry.blob_size, expected_poly, settings.rs_level), stored_size);

    Bytes blob;
    // The layers are undone without decode_entry, so an encoder and decoder that share the same
    // mistake do not confirm each other.
    ASSERT_TRUE(peel_layers(entry, settings.rs_level, &blob));
    EXPECT_EQ(entry.crc16, crc16_compute(blob.data(), blob.size()));
    if (entry.level_used == 0) {
        EXPECT_EQ(blob, content);
    } else {
        // Makes sure there are 4 bytes to compare before memcmp reads the lzip magic.
        ASSERT_GE(blob.size(), 4u);
        EXPECT_EQ(std::memcmp(blob.data(), "LZIP", 4), 0);
    }

    // Last step is the real decoder, with a header made from the encode result. Nothing was
    // damaged, so both correction counts must be 0.
    const Header header = header_of(entry, settings.rs_level);
    expect_decoded(decode(encoded.stored(), header.params()), content, 0, 0);
}

// ---------------------------------------------------------------------------
// Round trips

TEST(EntryRoundTrip, EveryLevelRsLevelAndT)
{
    // The text shrinks under lzip and the noise does not, so at levels above 0 both the compressed
    // and the stored path run. 118 bytes is also one more than the 117 that code 000b holds. The
    // loops make 4 * 5 * 7 * 2 = 280 round trips.
    const Bytes text = compressible_bytes(700, 1);
    const Bytes noise = random_bytes(118, 2);
    for (int level : {0, 1, 6, 9})
        for (int rs_level = 0; rs_level <= 4; ++rs_level)
            for (int t : {0, 1, 2, 4, 8, 16, 32})
                for (const Bytes* content : {&text, &noise}) {
                    // Names the combination in a failure message, which would otherwise point at
                    // the shared helper without saying which of the settings failed.
                    SCOPED_TRACE("level " + std::to_string(level) + " rs " +
                                 std::to_string(rs_level) + " t " + std::to_string(t) +
                                 " size " + std::to_string(content->size()));
                    check_round_trip(*content, settings_of(level, rs_level, t));
                }
}

TEST(EntryRoundTrip, SizesAroundCodewordLimits)
{
    // 117 and 524265 fill one codeword of a t = 8 code exactly, and 118 and 524266 are one byte
    // over. 1100000 bytes need three codewords of k 524265.
    const std::size_t sizes[] = {0, 1, 117, 118, 524265, 524266, 1100000};
    for (std::size_t size : sizes) {
        for (int kind = 0; kind < 2; ++kind) {
            // The size doubles as the seed, so a failing case can be reproduced from its trace
            // alone.
            const Bytes content = kind ? compressible_bytes(size, size) : random_bytes(size, size);
            SCOPED_TRACE("size " + std::to_string(size) + (kind ? " text" : " noise"));
            check_round_trip(content, EncodeSettings{});
            // At level 0 the blob is the content itself, so the sizes in the list reach the
            // codeword limits exactly, for text as well as noise.
            check_round_trip(content, settings_of(0, 2, 8));
        }
    }
}

// With compression and Reed-Solomon off, the stored size is the blob plus its BCH parity. An empty
// blob still gets one codeword, 0 + 10 bytes. 118 no longer fits k 117 and moves to the next code,
// 118 + 11 = 129. 524266 is past the largest k here, so it keeps id 0050 and splits into two
// codewords.
TEST(EntryRoundTrip, StoredBlobPicksCodeBySize)
{
    struct Case {
        std::size_t size;
        uint16_t id;
        uint64_t stored_size;  // rs 0
    };
    // t = 8: ids 000b (k 117, pb 10), 000f (k 244, pb 11), 0050 (k 524265, pb 22).
    const Case cases[] = {
        {0, 0x0b, 10},
        {117, 0x0b, 127},
        {118, 0x0f, 129},
        {524265, 0x50, 524287},
        {524266, 0x50, 524266 + 2 * 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Encoded encoded;
        encode(random_bytes(c.size, 7), settings_of(0, 0, 8), &encoded);
        ASSERT_EQ(encoded.status, 0);
        EXPECT_TRUE(encoded.entry.bch_applied);
        EXPECT_EQ(encoded.entry.bch_poly_id, c.id);
        EXPECT_EQ(encoded.entry.stored_size, c.stored_size);
    }
}

TEST(EntryRoundTrip, LargeBlobFallsBackToM22CodeOfItsT)
{
    struct Case {
        int t;
        uint16_t id;
        uint64_t k;
        uint64_t pb;
    };
    // The ids are decimal here: 80 is the 0x50 of the other tests and 82 is 0x52.
    const Case cases[] = {{1, 77, 524285, 3},   {2, 78, 524282, 6},   {4, 79, 524276, 11},
                          {8, 80, 524265, 22},  {16, 81, 524243, 44}, {32, 82, 524199, 88}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        // One byte more than k is the smallest content that cannot fit a single codeword. For t =
        // 1 it is 524286 bytes, stored as 524286 + 2 * 3 = 524292.
        const Bytes content = random_bytes(c.k + 1, c.t);
        Encoded encoded;
        encode(content, settings_of(0, 0, c.t), &encoded);
        ASSERT_EQ(encoded.status, 0);
        EXPECT_EQ(encoded.entry.bch_poly_id, c.id);
        EXPECT_EQ(encoded.entry.stored_size, c.k + 1 + 2 * c.pb);
        // The first codeword carries k data bytes, then its parity.
        EXPECT_EQ(std::memcmp(encoded.entry.stored.get(), content.data(), c.k), 0);
        // The second codeword starts right after the first one's parity, so the single remaining
        // data byte sits at k + pb. This shows that parity follows each codeword and is not
        // gathered at the end of the payload.
        EXPECT_EQ(encoded.entry.stored.get()[c.k + c.pb], content[c.k]);
        expect_decoded(decode(encoded.stored(), header_of(encoded.entry, 0).params()), content, 0, 0);
    }
}

TEST(EntryRoundTrip, PinnedPolyOverridesT)
{
    const BchPoly* pinned = bch_poly_by_id(0x02);
    ASSERT_NE(pinned, nullptr);
    const Bytes content = random_bytes(100, 3);
    // t = 0 would mean no BCH and t = 8 would select another code by size. With a pinned code both
    // must give the same entry.
    for (int t : {0, 8}) {
        SCOPED_TRACE(t);
        Encoded encoded;
        encode(content, settings_of(0, 0, t, pinned), &encoded);
        ASSERT_EQ(encoded.status, 0);
        EXPECT_TRUE(encoded.entry.bch_applied);
        EXPECT_EQ(encoded.entry.bch_poly_id, 0x02);
        EXPECT_EQ(encoded.entry.stored_size, 100u + 2 * 8);  // k 14: 8 codewords, pb 2
        // The same content again with Reed-Solomon on top, this time through the full set of
        // checks.
        check_round_trip(content, settings_of(0, 2, t, pinned));
    }
}

// With all three stages off, the stored bytes must be the content itself, with no framing or
// padding added.
TEST(EntryRoundTrip, NoBchLeavesPayloadEqualToBlob)
{
    const Bytes content = random_bytes(300, 4);
    Encoded encoded;
    encode(content, settings_of(0, 0, 0), &encoded);
    ASSERT_EQ(encoded.status, 0);
    EXPECT_FALSE(encoded.entry.bch_applied);
    EXPECT_EQ(encoded.entry.bch_poly_id, 0);
    EXPECT_EQ(encoded.stored(), content);
}

TEST(EntryRoundTrip, RsLevelZeroStoresThePayload)
{
    const Bytes content = random_bytes(200, 5);
    Encoded encoded;
    encode(content, settings_of(0, 0, 8), &encoded);
    ASSERT_EQ(encoded.status, 0);
    const BchPoly* poly = bch_poly_by_id(encoded.entry.bch_poly_id);
    ASSERT_NE(poly, nullptr);
    // The expected payload is built directly with the BCH codec, using the id the encoder
    // reported, so the comparison covers the bytes and not just the size.
    Bytes payload(bch_encoded_size(200, poly));
    ASSERT_EQ(bch_encode(content.data(), 200, poly, payload.data()),
              static_cast<int64_t>(payload.size()));
    EXPECT_EQ(encoded.stored(), payload);
    expect_decoded(decode(encoded.stored(), header_of(encoded.entry, 0).params()), content, 0, 0);
}

// An empty file passes through all the layers, and its values can be written down in full, which
// makes this a fixed reference for the entry format at the default settings.
TEST(EntryEncode, EmptyFileAtDefaults)
{
    Encoded encoded;
    encode(Bytes{}, EncodeSettings{}, &encoded);
    ASSERT_EQ(encoded.status, 0);
    const EncodedEntry& entry = encoded.entry;
    EXPECT_EQ(entry.level_used, 0);
    EXPECT_EQ(entry.blob_size, 0u);
    // The CRC-16 register starts at FFFF and no byte is fed in, so an empty blob does not have a
    // CRC of 0.
    EXPECT_EQ(entry.crc16, 0xFFFF);
    EXPECT_EQ(Bytes(entry.sha256, entry.sha256 + 32), sha256_of(Bytes{}));
    // First and last byte of the well-known SHA-256 of empty input. They check the hash against a
    // constant as well as against sha256_of, which calls the same function as the codec may.
    EXPECT_EQ(entry.sha256[0], 0xe3);
    EXPECT_EQ(entry.sha256[31], 0x55);
    EXPECT_TRUE(entry.bch_applied);
    EXPECT_EQ(entry.bch_poly_id, 11);
    // The empty blob makes one BCH codeword of 10 parity bytes, and Reed-Solomon at level 2 adds
    // 16 more.
    ASSERT_EQ(entry.stored_size, 26u);
    // Both codes are linear, so the parity of nothing but zeros is zero as well.
    EXPECT_EQ(encoded.stored(), Bytes(26, 0));

    expect_decoded(decode(encoded.stored(), header_of(entry, 2).params()), Bytes{}, 0, 0);
}

// Noise and text of the same size under the same settings: the requested level 6 is recorded for
// the text, while the noise falls back to level 0 and its CRC-16 is taken over the content itself.
TEST(EntryEncode, ContentThatLzipDoesNotShrinkIsStored)
{
    const Bytes noise = random_bytes(4096, 6);
    Encoded encoded;
    encode(noise, settings_of(6, 2, 8), &encoded);
    ASSERT_EQ(encoded.status, 0);
    EXPECT_EQ(encoded.entry.level_used, 0);
    EXPECT_EQ(encoded.entry.blob_size, noise.size());
    EXPECT_EQ(encoded.entry.crc16, crc16_compute(noise.data(), noise.size()));

    const Bytes text = compressible_bytes(4096, 6);
    Encoded packed;
    encode(text, settings_of(6, 2, 8), &packed);
    ASSERT_EQ(packed.status, 0);
    EXPECT_EQ(packed.entry.level_used, 6);
    EXPECT_LT(packed.entry.blob_size, text.size());
}

TEST(EntryEncode, LzipMemberAsLongAsTheContentIsNotUsed)
{
    // 51 zeros and 200 random bytes: the level-6 member is exactly 251 bytes;
    // one zero more and it is shorter than the content.
    for (int zeros : {51, 52}) {
        Bytes content(zeros, 0);
        const Bytes noise = random_bytes(200, 21);
        content.insert(content.end(), noise.begin(), noise.end());
        MallocPtr<uint8_t> member;
        uint64_t member_size = 0;
        // Compresses on its own first to learn the member's exact size, which the encode result
        // does not show when the member is thrown away.
        ASSERT_EQ(lz_compress_buffer(content.data(), content.size(), 6, &member, &member_size), 0);
        Encoded encoded;
        encode(content, settings_of(6, 2, 8), &encoded);
        ASSERT_EQ(encoded.status, 0);
        if (zeros == 51) {
            // Guards the premise of the test. If lzip's output size ever changes, this fails,
            // instead of the test passing without trying the tie.
            ASSERT_EQ(member_size, content.size());
            EXPECT_EQ(encoded.entry.level_used, 0);
            EXPECT_EQ(encoded.entry.blob_size, content.size());
        } else {
            ASSERT_LT(member_size, content.size());
            EXPECT_EQ(encoded.entry.level_used, 6);
            EXPECT_EQ(encoded.entry.blob_size, member_size);
        }
        check_round_trip(content, settings_of(6, 2, 8));
    }
}

TEST(EntryEncode, RefusesInvalidSettings)
{
    const Bytes content = compressible_bytes(100, 8);
    // Each entry breaks one rule: Reed-Solomon level above 4 or below 0, compression level above 9
    // or below 0, and t values 3 and 64, which are not among the supported ones. The last pair
    // shows that t must match a supported value and is not rounded to one.
    for (const EncodeSettings& settings :
         {settings_of(6, 5, 8), settings_of(6, -1, 8), settings_of(10, 2, 8),
          settings_of(-1, 2, 8), settings_of(0, 2, 3), settings_of(6, 2, 64)}) {
        Encoded encoded;
        encoded.entry.stored.reset(static_cast<uint8_t*>(std::malloc(16)));  // must be released
        encode(content, settings, &encoded);
        EXPECT_EQ(encoded.status, -1);
        EXPECT_EQ(encoded.entry.stored, nullptr);
    }
}

// ---------------------------------------------------------------------------
// Size equations

TEST(EntrySizes, ExactAboveFourGiB)
{
    // 5 GiB is 5368709120 bytes. 10241 codewords add 10241 * 22 = 225302 bytes, which gives
    // 5368934422. Level 2 then adds 16 bytes for every 239 or part of them: 22464161 blocks,
    // 359426576 bytes. None of these totals fits in 32 bits.
    const uint64_t five_gib = 5ull << 30;
    // 5 GiB at t = 8 (id 0050, k 524265, pb 22): 10241 codewords.
    EXPECT_EQ(entry_payload_size(five_gib, bch_poly_by_id(0x50)), 5368934422ull);
    EXPECT_EQ(entry_stored_size(five_gib, bch_poly_by_id(0x50), 0), 5368934422ull);
    EXPECT_EQ(entry_stored_size(five_gib, bch_poly_by_id(0x50), 2), 5728360998ull);
    EXPECT_EQ(entry_stored_size(five_gib, bch_poly_by_id(0x50), 4), 6139364502ull);
    EXPECT_EQ(entry_stored_size(five_gib, bch_poly_by_id(77), 1), 5542626155ull);
    EXPECT_EQ(entry_stored_size(five_gib, nullptr, 0), five_gib);
    // Nothing to protect means nothing stored when BCH is off, even with Reed-Solomon on. With BCH
    // on, the empty blob's parity is protected too, 10 + 16 = 26.
    EXPECT_EQ(entry_stored_size(0, nullptr, 2), 0u);
    EXPECT_EQ(entry_stored_size(0, bch_poly_by_id(11), 2), 26u);
    EXPECT_EQ(entry_stored_size(10, nullptr, 5), ENTRY_SIZE_INVALID);
    EXPECT_EQ(entry_stored_size(10, nullptr, -1), ENTRY_SIZE_INVALID);
}

TEST(EntrySizes, OverflowIsInvalidNotWrapped)
{
    // Sizes whose exact value lies just above 2^64 (wrapping would give 32 or 0).
    EXPECT_EQ(entry_stored_size(16131858542891098080ull, nullptr, 4), ENTRY_SIZE_INVALID);
    EXPECT_EQ(entry_stored_size(17293822569102704640ull, bch_poly_by_id(1), 0),
              ENTRY_SIZE_INVALID);
    // Here the BCH size still fits in 64 bits and only the Reed-Solomon step goes over, so each
    // step needs its own overflow check.
    EXPECT_EQ(entry_stored_size(16129150858832987840ull, bch_poly_by_id(0x52), 4),
              ENTRY_SIZE_INVALID);
    EXPECT_EQ(entry_payload_size(UINT64_MAX, bch_poly_by_id(0x50)), ENTRY_SIZE_INVALID);
}

// A header from a damaged or hostile file whose sizes cannot be true must fail
// at once: nothing read beyond the stored bytes, nothing allocated, no message.
TEST(EntryDecode, ImpossibleHeaderSizesFailWithoutWork)
{
    struct Case {
        const char* name;
        bool bch;
        uint16_t id;
        int rs_level;
        uint64_t blob_size;
        uint64_t stored_size;
    };
    // The sizes are chosen so that arithmetic modulo 2^64 would make several of these headers look
    // consistent. Others name a code or level that does not exist, with id 0 as the value meaning
    // no code.
    const Case cases[] = {
        // Exact size 2^64 + 32: a wrapping equation would accept 32 stored bytes.
        {"rs wraps", false, 0, 4, 16131858542891098080ull, 32},
        // Exact size 2^64: a wrapping equation would accept an empty entry.
        {"bch wraps", true, 1, 0, 17293822569102704640ull, 0},
        {"bch fits, rs wraps", true, 0x52, 4, 16129150858832987840ull, 32},
        {"bch saturates", true, 0x50, 2, UINT64_MAX - 5, UINT64_MAX},
        {"blob beyond memory", false, 0, 0, UINT64_MAX, UINT64_MAX},
        {"blob above stored", false, 0, 0, 1ull << 40, 64},
        {"blob above stored, rs", false, 0, 2, 1ull << 40, 64},
        {"unknown id", true, 83, 2, 10, 64},
        {"id 0 with flag", true, 0, 0, 10, 64},
        {"rs level 5", false, 0, 5, 10, 64},
    };
    // Far smaller than most of the stored sizes claimed below, so a decoder that read up to the
    // claimed size would leave this buffer and the sanitizer build would report it.
    Bytes buffer(64, 0);
    uint8_t digest[32] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EntryCodingParams params;
        params.level = 0;
        params.bch_flag = c.bch;
        params.bch_poly_id = c.id;
        params.rs_level = c.rs_level;
        params.sha256 = digest;
        params.blob_size = c.blob_size;
        params.crc16 = 0xFFFF;
        // The empty message matters as much as the failure: a CRC-16 line would mean that the
        // decoder had gone on to produce a blob from a header that cannot be true.
        expect_decode_failure(decode(buffer.data(), c.stored_size, params), "");
    }
}

TEST(EntryDecode, StoredSizeOneByteOffFailsSilently)
{
    const Bytes content = compressible_bytes(2000, 9);
    for (const EncodeSettings& settings :
         {settings_of(0, 0, 0), settings_of(0, 0, 8), settings_of(6, 2, 0), settings_of(6, 2, 8)}) {
        Encoded encoded;
        encode(content, settings, &encoded);
        ASSERT_EQ(encoded.status, 0);
        const Header header = header_of(encoded.entry, settings.rs_level);
        // Both directions are tried: one byte too many must not be ignored as trailing data, and
        // one too few must not be read past the end.
        Bytes longer = encoded.stored();
        longer.push_back(0);
        Bytes shorter = encoded.stored();
        shorter.pop_back();
        for (const Bytes* stored : {&longer, &shorter})
            expect_decode_failure(decode(*stored, header.params()), "");
        // The blob size one off breaks the same equations.
        Header off = header;
        // One more blob byte raises the expected stored size by at least one in all four layer
        // combinations, so the unchanged stored bytes no longer fit.
        off.blob_size += 1;
        expect_decode_failure(decode(encoded.stored(), off.params()), "");
    }
}

// ---------------------------------------------------------------------------
// CRC-16 diagnostics

TEST(EntryDecode, CrcMismatchLines)
{
    const Bytes content = compressible_bytes(500, 10);
    for (const EncodeSettings& settings : {settings_of(0, 0, 0), settings_of(6, 2, 0),
                                           settings_of(0, 0, 8), settings_of(6, 2, 8)}) {
        // Packs the settings into one number for the trace: level 6, Reed-Solomon level 2 and t =
        // 8 show as 628.
        SCOPED_TRACE(settings.level * 100 + settings.rs_level * 10 + settings.bch_t);
        Encoded encoded;
        encode(content, settings, &encoded);
        ASSERT_EQ(encoded.status, 0);
        Header header = header_of(encoded.entry, settings.rs_level);
        const uint16_t actual = header.crc16;
        // If the true CRC-16 were 0, the zeroed header below would be correct and the case would
        // test nothing.
        ASSERT_NE(actual, 0);

        // A stored value of 0 has its own wording, different from other mismatches. The data is
        // undamaged, so the computed value in the line must be the one the encoder gave.
        header.crc16 = 0;
        expect_decode_failure(decode(encoded.stored(), header.params()), zero_crc_line(actual));

        header.crc16 = static_cast<uint16_t>(actual ^ 0x0101);
        expect_decode_failure(decode(encoded.stored(), header.params()),
                              mismatch_line(header.crc16, actual));
    }

    // The two lines, literally.
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};  // CRC-16 d26e
    // A default Header has no layers, so the five content bytes serve directly as the stored
    // entry.
    Header header;
    sha256_compute(hello.data(), hello.size(), header.sha256);
    header.blob_size = hello.size();
    header.crc16 = 0;
    EXPECT_EQ(decode(hello, header.params()).err,
              "entry CRC16 is 0000 but the decoded blob computes to d26e: this "
              "archive predates the CRC16 migration, or the data is corrupt; re-create it");
    header.crc16 = 0x00a0;
    EXPECT_EQ(decode(hello, header.params()).err,
              "entry CRC16 mismatch (stored 00a0, computed d26e): data corrupt");
    // With the right CRC-16 the same header decodes, which shows that the two failures above came
    // from that field alone.
    header.crc16 = 0xd26e;
    EXPECT_EQ(decode(hello, header.params()).status, 0);
}

TEST(EntryDecode, WrongDigestWithoutCandidatesFailsWithoutCrcLine)
{
    const Bytes content = compressible_bytes(3000, 11);
    for (const EncodeSettings& settings :
         {settings_of(0, 0, 0), settings_of(6, 2, 0), settings_of(0, 0, 8), settings_of(6, 2, 8)}) {
        Encoded encoded;
        encode(content, settings, &encoded);
        ASSERT_EQ(encoded.status, 0);
        Header header = header_of(encoded.entry, settings.rs_level);
        // One flipped digest bit is enough to refuse the entry. The blob still matches its CRC-16,
        // so there is no CRC finding to print.
        header.sha256[17] ^= 0x40;
        expect_decode_failure(decode(encoded.stored(), header.params()), "");
    }
}

// More content than the header's size: reported as such, at once, with or
// without BCH and Reed-Solomon, and whether or not damage was repaired first.
TEST(EntryDecode, ContentLongerThanTheCallerAcceptsIsTooLong)
{
    const Bytes content = compressible_bytes(3000, 13);
    for (const auto& settings : {settings_of(6, 0, 0), settings_of(6, 2, 0), settings_of(6, 0, 8),
                                 settings_of(6, 2, 8)}) {
        SCOPED_TRACE(testing::Message() << "rs " << settings.rs_level << " t " << settings.bch_t);
        Encoded encoded;
        encode(content, settings, &encoded);
        ASSERT_EQ(encoded.status, 0);
        // The limit is tested on compressed entries, where the content's length differs from the
        // blob_size in the header. A stored entry would not exercise that.
        ASSERT_NE(encoded.entry.level_used, 0);
        Header header = header_of(encoded.entry, settings.rs_level);
        EntryCodingParams params = header.params();
        Bytes stored = encoded.stored();
        // With neither code this byte could not be repaired and would spoil the lzip magic, so the
        // next line picks the undamaged bytes for that case.
        stored[1] ^= 0x10;  // repaired by either code, when there is one
        // The two branches mix a variable and a temporary, so the result is a new vector whose
        // life the const reference extends to the end of the loop body.
        const Bytes& input = settings.rs_level > 0 || settings.bch_t > 0 ? stored : encoded.stored();
        // One byte under the real length must be refused, and the exact length further down
        // accepted, so the limit is inclusive.
        params.max_content_length = content.size() - 1;
        Decoded decoded = decode(input, params);
        EXPECT_EQ(decoded.status, DECODE_TOO_LONG);
        EXPECT_FALSE(decoded.content_present);
        EXPECT_EQ(decoded.err, "");
        params.max_content_length = content.size();
        EXPECT_EQ(decode(input, params).status, 0);
    }
}

TEST(EntryDecode, BlobThatFailsDecompressionIsNotAccepted)
{
    // A stored blob declared as lzip: the CRC-16 matches, the decompression fails.
    const Bytes content = random_bytes(400, 12);
    Encoded encoded;
    encode(content, settings_of(0, 1, 4), &encoded);
    ASSERT_EQ(encoded.status, 0);
    Header header = header_of(encoded.entry, 1);
    // The encoder recorded level 0. Nothing else in the header changes, so the layers and the
    // CRC-16 still agree, and the failure comes from treating random bytes as an lzip member. No
    // CRC-16 line may appear.
    header.level = 6;
    expect_decode_failure(decode(encoded.stored(), header.params()), "");
}

// ---------------------------------------------------------------------------
// Damage and recovery

TEST(EntryRecovery, ReedSolomonRepairsBytesAndCounts)
{
    const Bytes content = compressible_bytes(60000, 13);
    Encoded encoded;
    encode(content, EncodeSettings{}, &encoded);
    ASSERT_EQ(encoded.status, 0);
    // More than three full blocks of 255 bytes, so that blocks 0 and 2 damaged below are both
    // complete.
    ASSERT_GT(encoded.entry.stored_size, 3 * 255u);
    const Header header = header_of(encoded.entry, 2);
    Bytes stored = encoded.stored();
    // 16 parity bytes correct up to 8 wrong bytes in a block. The offsets 0, 31 and so on up to
    // 217 all lie in block 0.
    for (int i = 0; i < 8; ++i)  // the limit of block 0
        stored[i * 31] ^= 0xA5;
    for (int i = 0; i < 3; ++i)  // block 2
        stored[2 * 255 + 7 + i] = static_cast<uint8_t>(~stored[2 * 255 + 7 + i]);
    // The count is the sum over the blocks, 8 in block 0 and 3 in block 2. BCH gets repaired bytes
    // and has nothing left to correct.
    expect_decoded(decode(stored, header.params()), content, 11, 0);

    // Offset 250 lies in the parity part of block 0, which starts at 239. Parity bytes count
    // towards the limit just as data bytes do.
    stored[250] ^= 0x01;  // a ninth byte in block 0: beyond repair, and never passed on
    expect_decode_failure(decode(stored, header.params()), "");
}

TEST(EntryRecovery, BchRepairsScatteredBitsAndCounts)
{
    // id 000b: k 117, pb 10, t 8; 1000 bytes make 9 codewords.
    const BchPoly* poly = bch_poly_by_id(0x0b);
    ASSERT_NE(poly, nullptr);
    const Bytes content = random_bytes(1000, 14);
    Encoded encoded;
    encode(content, settings_of(0, 0, 0, poly), &encoded);
    ASSERT_EQ(encoded.status, 0);
    ASSERT_EQ(encoded.entry.stored_size, 1000u + 9 * 10);
    Bytes stored = encoded.stored();
    int flipped = 0;
    for (int cw = 0; cw < 9; ++cw) {
        // A full codeword takes 117 + 10 = 127 bytes, so codeword cw starts at bit cw * 1016. The
        // last one is shorter, with 64 data bytes and 10 of parity.
        const uint64_t start_bit = static_cast<uint64_t>(cw) * 127 * 8;
        // Codewords 0 to 7 get 1 to 8 errors, up to the limit of t = 8, and codeword 8 gets 1
        // again: 37 flips in total. The last flip of a codeword is at bit 3 + 7 * 97 = 682, well
        // inside its 1016 bits.
        const int errors = 1 + cw % 8;  // 1..8 per codeword
        for (int e = 0; e < errors; ++e)
            flip_bit(&stored, start_bit + 3 + e * 97);
        flipped += errors;
    }
    expect_decoded(decode(stored, header_of(encoded.entry, 0).params()), content, 0, flipped);
}

TEST(EntryRecovery, BothLayersReportTheirCounts)
{
    // Bit errors that were already in the payload when Reed-Solomon protected
    // it reach BCH; byte damage after it is Reed-Solomon's. Build such a
    // stored entry from the layers and check that each count is its own.
    const Bytes content = compressible_bytes(40000, 15);
    Encoded encoded;
    encode(content, settings_of(6, 1, 8), &encoded);
    ASSERT_EQ(encoded.status, 0);
    const BchPoly* poly = bch_poly_by_id(encoded.entry.bch_poly_id);
    ASSERT_NE(poly, nullptr);
    const uint64_t payload_size = bch_encoded_size(encoded.entry.blob_size, poly);
    Bytes payload(payload_size);
    // Takes off the Reed-Solomon layer to get the BCH payload as the encoder made it. Parity 8
    // matches level 1.
    ASSERT_EQ(rs_decode(encoded.entry.stored.get(), encoded.entry.stored_size, payload_size, 8,
                        payload.data(), nullptr),
              0);
    // Five flips stay within t = 8 however they fall across codewords, so BCH can correct them
    // all.
    for (int i = 0; i < 5; ++i)
        flip_bit(&payload, 11 + i * 301);
    Bytes stored(rs_encoded_size(payload_size, 8));
    // Encoding again after the flips makes the wrong bits part of valid Reed-Solomon blocks, so
    // that layer passes them on without counting them.
    ASSERT_EQ(rs_encode(payload.data(), payload_size, 8, stored.data()), stored.size());
    // 8 parity bytes correct up to 4 wrong bytes. Offsets 10, 60, 110 and 160 put exactly that
    // many in block 0.
    for (int i = 0; i < 4; ++i)  // block 0 holds 247 data and 8 parity bytes
        stored[10 + i * 50] ^= 0xFF;

    // The header still comes from the original encode, so its CRC-16 and digest match only if both
    // layers restore their own part.
    expect_decoded(decode(stored, header_of(encoded.entry, 1).params()), content, 4, 5);
}

// The codeword of "abc" under id 0002 (t = 2) is 61 62 63 5f 24. With bits 3,
// 4 and 23 flipped the plain decode fails, and the candidate search proposes
// 39 62 22, then 61 62 63.
struct WorkedExample {
    // Bits 3 and 4 turn 61 into 79, and bit 23 turns 63 into 62. The two parity bytes are
    // untouched.
    Bytes damaged = {0x79, 0x62, 0x62, 0x5f, 0x24};
    const Bytes first = {0x39, 0x62, 0x22};
    const Bytes second = {0x61, 0x62, 0x63};

    // Builds a header that declares the given blob as the true content. Passing first or second
    // decides which candidate satisfies both the CRC-16 and the digest, while the damaged bytes
    // stay the same.
    Header header_for(const Bytes& blob) const
    {
        Header header;
        header.level = 0;
        header.bch_flag = true;
        header.bch_poly_id = 0x02;
        header.rs_level = 0;
        sha256_compute(blob.data(), blob.size(), header.sha256);
        header.blob_size = 3;
        header.crc16 = crc16_compute(blob.data(), blob.size());
        return header;
    }
};

TEST(EntryRecovery, CandidateRecoversAfterFailedPlainDecodeWithBchCountZero)
{
    WorkedExample example;
    Encoded encoded;
    encode(example.second, settings_of(0, 0, 0, bch_poly_by_id(0x02)), &encoded);
    ASSERT_EQ(encoded.status, 0);
    // Confirms that the codec really produces the codeword the example is built on. The extra
    // parentheses keep the macro from splitting the braced list at its commas.
    ASSERT_EQ(encoded.stored(), (Bytes{0x61, 0x62, 0x63, 0x5f, 0x24}));

    // The count is 0 although three bits were wrong: it reports what the plain decoder corrected,
    // and that decode failed.
    expect_decoded(decode(example.damaged, example.header_for(example.second).params()),
                   example.second, 0, 0);
}

TEST(EntryRecovery, FirstPassingCandidateWins)
{
    // Declared as the first candidate's content: it wins before the second is tried.
    WorkedExample example;
    expect_decoded(decode(example.damaged, example.header_for(example.first).params()),
                   example.first, 0, 0);
}

TEST(EntryRecovery, NoCandidatePassingReportsTheLastCandidatesCrc)
{
    WorkedExample example;
    Header header = example.header_for(example.second);
    // Matches neither candidate, so the search runs through both. The expected line carries the
    // CRC-16 of "abc", the second one, which shows that the last candidate is the one reported.
    header.crc16 = 0x1234;
    expect_decode_failure(decode(example.damaged, header.params()),
                          mismatch_line(0x1234, crc16_compute(example.second.data(), 3)));

    // The last candidate matches the CRC-16 but not the digest: no line.
    header = example.header_for(example.second);
    header.sha256[0] ^= 1;
    expect_decode_failure(decode(example.damaged, header.params()), "");
}

// Every way of flipping three bits (one past t) in the codeword of "abc"
// under id 0002: whatever the plain decoder and the search do, a success
// restores exactly "abc", its BCH count is the plain decoder's count when the
// plain decode succeeded and 0 when it failed, and at most one line is printed.
TEST(EntryRecovery, ThreeFlippedBitsSweep)
{
    WorkedExample example;
    const BchPoly* poly = bch_poly_by_id(0x02);
    ASSERT_NE(poly, nullptr);
    const Bytes clean = {0x61, 0x62, 0x63, 0x5f, 0x24};
    const Header header = example.header_for(example.second);
    // 24 data bits and 14 parity bits make 38, stored in 5 bytes. The sweep covers 38 * 37 * 36 /
    // 6 = 8436 triples.
    const int bits = 3 * 8 + 14;  // N = 8c + P; the last 2 bits are padding
    int recovered_after_failed_plain = 0;
    int recovered_after_wrong_plain = 0;
    int failures = 0;
    for (int a = 0; a < bits; ++a)
        for (int b = a + 1; b < bits; ++b)
            for (int c = b + 1; c < bits; ++c) {
                Bytes damaged = clean;
                flip_bit(&damaged, a);
                flip_bit(&damaged, b);
                flip_bit(&damaged, c);
                uint8_t plain[3];
                int32_t plain_count = 0;
                // Runs the plain decoder alone on the same bytes, to know which path decode_entry
                // must have taken and which count it has to report.
                const bool plain_ok =
                    bch_decode(damaged.data(), 5, 3, poly, plain, &plain_count) == 0;
                const Decoded decoded = decode(damaged, header.params());
                if (decoded.status != 0) {
                    ++failures;
                    ASSERT_FALSE(decoded.content_present);
                    ASSERT_EQ(decoded.bch_corrected, 0);
                    continue;
                }
                ASSERT_EQ(decoded.content, example.second) << a << " " << b << " " << c;
                ASSERT_EQ(decoded.err, "");
                ASSERT_EQ(decoded.bch_corrected, plain_ok ? plain_count : 0);
                if (plain_ok) {
                    // A plain decode that succeeds here must be wrong: it changes at most 2 bits
                    // and 3 were flipped, so it lands on another codeword, whose data differs. The
                    // digest then rejects it and the search has to find "abc".
                    ASSERT_NE(Bytes(plain, plain + 3), example.second);
                    ++recovered_after_wrong_plain;
                } else {
                    ++recovered_after_failed_plain;
                }
            }
    // The checks in the loop depend on the outcome. These totals show that each of the three
    // outcomes really occurred, so none of the branches passed without being tried.
    EXPECT_GT(recovered_after_failed_plain, 0);
    EXPECT_GT(recovered_after_wrong_plain, 0);
    EXPECT_GT(failures, 0);
}

// ---------------------------------------------------------------------------
// Large entry: sizes above 4 GiB end to end. Needs about three times the
// entry size in memory, so it runs only when asked (bench/large_entry.sh).

TEST(EntryLarge, StoredEntryAboveFourGiBRoundTrips)
{
    const char* enabled = std::getenv("ULVAR_LARGE_TESTS");
    if (enabled == nullptr || std::string(enabled) != "1")
        GTEST_SKIP() << "set ULVAR_LARGE_TESTS=1 (see bench/large_entry.sh)";
    uint64_t length = 5ull << 30;
    // Another length in decimal may be given. The expected sizes below are computed from it, and
    // the one literal size is compared only at the default of 5 GiB.
    if (const char* bytes = std::getenv("ULVAR_LARGE_BYTES"))
        length = std::strtoull(bytes, nullptr, 10);

    // Mostly zeros, with a position-dependent marker every MiB and at the end.
    auto marker = [](uint64_t offset) { return static_cast<uint8_t>((offset >> 20) * 37 + 1); };
    auto* content = static_cast<uint8_t*>(std::calloc(length, 1));
    ASSERT_NE(content, nullptr);
    // The marker is 1 at offset 0, 38 at 1 MiB and so on, modulo 256. Since 37 is odd it does not
    // repeat within 256 MiB, so data put back at a wrong MiB shows up.
    for (uint64_t offset = 0; offset < length; offset += 1 << 20)
        content[offset] = marker(offset);
    content[length - 1] = 0x5A;

    EncodedEntry entry;
    const int status = encode_entry(content, length, settings_of(0, 2, 8), &entry);
    // Freed before the status is checked, so a failed assertion does not leak it, and before
    // decoding, so the original and the restored content are never held together. The expected
    // bytes are computed again from marker().
    std::free(content);
    ASSERT_EQ(status, 0);
    // Takes over the buffer so that it can be released on its own later. The sizes, digest and
    // CRC-16 in entry are still read below.
    MallocPtr<uint8_t> stored = std::move(entry.stored);
    const BchPoly* poly = bch_fallback_poly(8);
    EXPECT_EQ(entry.level_used, 0);
    EXPECT_EQ(entry.blob_size, length);
    EXPECT_EQ(entry.bch_poly_id, 0x50);
    const uint64_t k = 524265, pb = 22;
    // Adding k - 1 before dividing rounds up, so a partly filled last codeword is charged its full
    // parity. The 238 below does the same for blocks of 239 data bytes.
    const uint64_t payload = length + pb * ((length + k - 1) / k);
    const uint64_t expected_stored = payload + 16 * ((payload + 238) / 239);
    EXPECT_EQ(entry.stored_size, expected_stored);
    EXPECT_EQ(entry_stored_size(length, poly, 2), expected_stored);
    if (length == 5ull << 30) {
        EXPECT_EQ(entry.stored_size, 5728360998ull);
    }

    // One damaged byte beyond 4 GiB of stored data.
    const uint64_t damage_at = entry.stored_size - 1000;
    stored.get()[damage_at] ^= 0x3C;

    Header header = header_of(entry, 2);

    // A CRC-16 that does not match sends the clean blob to the candidate
    // search, whose area of 16 blobs is far too large here: the entry fails,
    // the process goes on. (Where the area can be had, the search finds no
    // candidate in clean codewords and the mismatch is reported.)
    header.crc16 ^= 0x8000;
    const Decoded refused = decode(stored.get(), entry.stored_size, header.params());
    EXPECT_EQ(refused.status, -1);
    EXPECT_FALSE(refused.content_present);
    // Two outcomes are allowed, depending on the memory of the machine: no line when the search
    // could not get its area, or the mismatch line when it ran and found nothing.
    if (!refused.err.empty()) {
        EXPECT_EQ(refused.err, mismatch_line(header.crc16, entry.crc16));
    }
    // The same XOR again restores the true CRC-16.
    header.crc16 ^= 0x8000;

    // Calls decode_entry directly, because the decode() helper would copy the whole content into a
    // second buffer.
    DecodedEntry decoded;
    ASSERT_EQ(decode_entry(stored.get(), entry.stored_size, header.params(), &decoded), 0);
    MallocPtr<uint8_t> restored = std::move(decoded.content);
    // The stored bytes are no longer needed, so several GiB are given back before the comparison.
    stored.reset();
    EXPECT_EQ(decoded.length, length);
    EXPECT_EQ(decoded.rs_corrected, 1);
    EXPECT_EQ(decoded.bch_corrected, 0);
    uint64_t wrong = 0;
    // Mismatches are counted and checked once, since an expectation per byte would mean billions
    // of them. The last byte is left out because 0x5A replaced its regular value, and it is
    // checked on its own.
    for (uint64_t offset = 0; offset + 1 < length; ++offset) {
        const uint8_t expected = (offset & ((1 << 20) - 1)) == 0 ? marker(offset) : 0;
        wrong += restored.get()[offset] != expected;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(restored.get()[length - 1], 0x5A);
}

}  // namespace
