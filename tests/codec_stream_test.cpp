// The streaming entry encoder against the layers applied to the whole
// content at once: the stored bytes and every header field must be the same
// for content in memory and content read from a file, across window
// boundaries, Reed-Solomon blocks that straddle them, multi-member blobs and
// the store-after-compressing path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "codec/crc16.h"
#include "codec/entry_stream.h"
#include "codec/lz_stage.h"
#include "codec/sha256.h"
#include "entry_fixture.h"
#include "rs/rs.h"
#include "test_support.h"
#include "util/alloc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One window of the m = 22 codes: sixteen codewords of 524265 data bytes (t = 8).
constexpr uint64_t WINDOW_T8 = 16 * 524265;

// The entry as the layers give it applied one after another to the whole
// content: the reference every streamed encode must equal.
struct Reference {
    Bytes stored;
    uint64_t blob_size = 0;
    const BchPoly* poly = nullptr;
    int level_used = 0;
    uint8_t sha256[32] = {};
    uint16_t crc16 = 0;
};

Reference reference(const Bytes& content, const EncodeSettings& settings)
{
    Reference ref;
    sha256_compute(content.data(), content.size(), ref.sha256);
    Bytes blob = content;
    ref.level_used = 0;
    if (settings.level > 0) {
        uint8_t* packed = nullptr;
        uint64_t length = 0;
        EXPECT_EQ(lz_compress_buffer(content.data(), content.size(), settings.level, &packed, &length), 0);
        MallocPtr<uint8_t> owner(packed);
        if (length < content.size()) {
            blob.assign(packed, packed + length);
            ref.level_used = settings.level;
        }
    }
    ref.blob_size = blob.size();
    ref.crc16 = crc16_compute(blob.data(), blob.size());
    bool ok = false;
    ref.poly = choose_bch_code(blob.size(), settings, &ok);
    EXPECT_TRUE(ok);
    Bytes payload = blob;
    if (ref.poly != nullptr) {
        payload.resize(bch_encoded_size(blob.size(), ref.poly));
        EXPECT_EQ(bch_encode(blob.data(), blob.size(), ref.poly, payload.data()),
                  static_cast<int64_t>(payload.size()));
    }
    const int parity = rs_parity_for_level(static_cast<unsigned>(settings.rs_level));
    ref.stored = payload;
    if (parity > 0) {
        ref.stored.resize(rs_encoded_size(payload.size(), parity));
        EXPECT_EQ(rs_encode(payload.data(), payload.size(), parity, ref.stored.data()), ref.stored.size());
    }
    return ref;
}

struct Streamed {
    StreamStatus status = StreamStatus::encode_failed;
    EncodedEntry entry;
    Bytes stored;
    int error = 0;
};

Streamed stream(const EntrySource& source, const EncodeSettings& settings, uint64_t spool_memory)
{
    Streamed out;
    EntryStreamLimits limits;
    limits.spool_memory = spool_memory;
    out.status = encode_entry_stream(
        source, settings, limits,
        [&out](const uint8_t* bytes, uint64_t count) {
            out.stored.insert(out.stored.end(), bytes, bytes + count);
            return true;
        },
        &out.entry, &out.error);
    return out;
}

void expect_same(const Streamed& got, const Reference& ref, const std::string& what)
{
    ASSERT_EQ(got.status, StreamStatus::ok) << what;
    EXPECT_TRUE(got.stored == ref.stored) << what;
    EXPECT_EQ(got.entry.stored_size, ref.stored.size()) << what;
    EXPECT_EQ(got.entry.blob_size, ref.blob_size) << what;
    EXPECT_EQ(got.entry.bch_applied, ref.poly != nullptr) << what;
    EXPECT_EQ(got.entry.bch_poly_id, ref.poly ? ref.poly->id : 0) << what;
    EXPECT_EQ(got.entry.level_used, ref.level_used) << what;
    EXPECT_EQ(got.entry.crc16, ref.crc16) << what;
    EXPECT_EQ(std::memcmp(got.entry.sha256, ref.sha256, 32), 0) << what;
}

// Text that compresses, quickly.
Bytes text(uint64_t size, uint64_t seed)
{
    static const char* words[] = {"archive ", "damage ", "parity ", "member ", "\n", "block "};
    Bytes bytes;
    bytes.reserve(size);
    uint64_t x = seed * 2654435761u + 1;
    while (bytes.size() < size) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const char* w = words[x % 6];
        bytes.insert(bytes.end(), w, w + std::strlen(w));
    }
    bytes.resize(size);
    return bytes;
}

class StreamFile {
public:
    StreamFile(const TempDir& dir, const Bytes& content) : path_(dir / "content")
    {
        write_file(path_, content);
        fd_ = open(path_.c_str(), O_RDONLY);
    }
    ~StreamFile() { close(fd_); }
    int fd() const { return fd_; }

private:
    std::string path_;
    int fd_ = -1;
};

struct Case {
    const char* name;
    uint64_t size;
    bool random;
    EncodeSettings settings;
};

TEST(EntryStream, MemoryAndFileSourcesGiveTheWholeContentsEntry)
{
    const BchPoly* small = bch_poly_by_id(2);  // m = 7: windows of many tiny codewords
    const Case cases[] = {
        {"empty, defaults", 0, false, settings_of(6, 2, 8)},
        {"empty, no BCH, no RS", 0, false, settings_of(0, 0, 0)},
        {"one codeword", 5000, true, settings_of(0, 2, 8)},
        {"a window less one byte", WINDOW_T8 - 1, true, settings_of(0, 2, 8)},
        {"a window exactly", WINDOW_T8, true, settings_of(0, 1, 8)},
        {"a window and a byte", WINDOW_T8 + 1, true, settings_of(0, 3, 8)},
        {"two windows and change, RS 4", 2 * WINDOW_T8 + 12345, true, settings_of(0, 4, 8)},
        {"no BCH across windows", (8u << 20) * 2 + 77, true, settings_of(0, 2, 0)},
        {"no RS across windows", WINDOW_T8 + 999, true, settings_of(0, 0, 8)},
        {"pinned m = 7 code", 3u << 20, true, settings_of(0, 1, 0, small)},
        {"random at level 6 is stored after compressing", 3u << 20, true, settings_of(6, 2, 8)},
        {"multi-member text", (4u << 20) + 4321, false, settings_of(1, 2, 8)},
        {"one member of text", 300000, false, settings_of(6, 2, 16)},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const Bytes content = c.random ? random_bytes(c.size, c.size) : text(c.size, c.size);
        const Reference ref = reference(content, c.settings);
        EntrySource memory;
        memory.memory = content.data();
        memory.size = content.size();
        expect_same(stream(memory, c.settings, uint64_t{64} << 20), ref, std::string(c.name) + " (memory)");
        StreamFile file(dir, content);
        EntrySource from_file;
        from_file.fd = file.fd();
        // A spool bound far below the blob sends the compressed bytes to a file.
        expect_same(stream(from_file, c.settings, 4096), ref, std::string(c.name) + " (file)");
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(EntryStream, SinkAndSourceFailuresAreTold)
{
    const Bytes content = random_bytes(WINDOW_T8 + 5, 4);
    EntrySource memory;
    memory.memory = content.data();
    memory.size = content.size();
    EntryStreamLimits limits;
    EncodedEntry entry;
    int error = 0;
    int calls = 0;
    auto refuse_second = [&calls](const uint8_t*, uint64_t) {
        if (++calls < 2)
            return true;
        errno = ENOSPC;
        return false;
    };
    EXPECT_EQ(encode_entry_stream(memory, settings_of(0, 2, 8), limits, refuse_second, &entry, &error),
              StreamStatus::write_failed);
    EXPECT_EQ(error, ENOSPC);

    // A descriptor that cannot be read (a directory).
    TempDir dir;
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EntrySource directory;
    directory.fd = fd;
    auto keep = [](const uint8_t*, uint64_t) { return true; };
    for (int level : {0, 6}) {
        EXPECT_EQ(encode_entry_stream(directory, settings_of(level, 2, 8), limits, keep, &entry, &error),
                  StreamStatus::read_failed)
            << level;
        EXPECT_EQ(error, EISDIR) << level;
    }
    close(fd);
    // Settings outside the ranges fail before any work.
    EXPECT_EQ(encode_entry_stream(memory, settings_of(10, 2, 8), limits, keep, &entry, &error),
              StreamStatus::encode_failed);
    EXPECT_EQ(encode_entry_stream(memory, settings_of(0, 5, 8), limits, keep, &entry, &error),
              StreamStatus::encode_failed);
    EXPECT_EQ(encode_entry_stream(memory, settings_of(0, 2, 3), limits, keep, &entry, &error),
              StreamStatus::encode_failed);
}

struct Verdict {
    bool ok = false;
    Bytes content;
    int32_t rs = 0, bch = 0;
    Crc16Report report;
    int restarts = 0;
    int blobs = 0;  // times the verified blob was handed over
};

Verdict decode_reference(const Bytes& stored, const EntryCodingParams& params)
{
    Verdict v;
    DecodedEntry decoded;
    v.ok = decode_entry(stored.data(), stored.size(), params, &decoded, &v.report) == 0;
    MallocPtr<uint8_t> owner(decoded.content), blob(decoded.blob);
    if (v.ok && params.keep_blob)
        v.content.assign(decoded.blob, decoded.blob + params.blob_size);
    else if (v.ok)
        v.content.assign(decoded.content, decoded.content + decoded.length);
    v.rs = decoded.rs_corrected;
    v.bch = decoded.bch_corrected;
    return v;
}

Verdict decode_streamed(const Bytes& stored, const EntryCodingParams& params, uint64_t spool_memory,
                        uint64_t whole_entry = uint64_t{32} << 20)
{
    Verdict v;
    EntryStreamLimits limits;
    limits.spool_memory = spool_memory;
    limits.whole_entry = whole_entry;
    ContentSink sink;
    sink.write = [&v](const uint8_t* bytes, uint64_t count) {
        v.content.insert(v.content.end(), bytes, bytes + count);
        return true;
    };
    sink.restart = [&v] {
        v.content.clear();
        ++v.restarts;
        return true;
    };
    if (params.keep_blob) {
        // The blob takes the content's place: handed over once, read here in
        // pieces that straddle every boundary the decoder has.
        sink.write = [](const uint8_t*, uint64_t) {
            ADD_FAILURE() << "content written while the blob was asked for";
            return true;
        };
        sink.blob = [&v, &params](const BlobRead& read) {
            ++v.blobs;
            v.content.clear();
            uint8_t piece[70001];
            uint64_t got = 0;
            for (uint64_t at = 0;; at += got) {
                EXPECT_TRUE(read(at, piece, sizeof piece, &got));
                v.content.insert(v.content.end(), piece, piece + got);
                if (got < sizeof piece)
                    break;
            }
            EXPECT_EQ(v.content.size(), params.blob_size);
            return true;
        };
    }
    auto read = [&stored](uint64_t offset, uint8_t* out, uint64_t count) {
        if (offset > stored.size() || count > stored.size() - offset)
            return false;
        std::memcpy(out, stored.data() + offset, count);
        return true;
    };
    StreamDecoded out;
    const DecodeStatus status = decode_entry_stream(read, stored.size(), params, limits, sink, &out, &v.report);
    EXPECT_NE(status, DecodeStatus::read_failed);
    v.ok = status == DecodeStatus::ok;
    if (!v.ok)
        v.content.clear();
    else
        EXPECT_EQ(out.length, params.keep_blob ? params.max_content_length : v.content.size());
    if (params.keep_blob) {
        EXPECT_EQ(v.blobs, v.ok ? 1 : 0);
    }
    v.rs = out.rs_corrected;
    v.bch = out.bch_corrected;
    return v;
}

void flip_bits(Bytes* bytes, uint64_t at, int count)
{
    for (int i = 0; i < count && at + i < bytes->size(); ++i)
        (*bytes)[at + i] ^= static_cast<uint8_t>(1u << (i % 8));
}

void expect_same_verdict(const Verdict& got, const Verdict& want, const std::string& what)
{
    EXPECT_EQ(got.ok, want.ok) << what;
    EXPECT_TRUE(got.content == want.content) << what;
    EXPECT_EQ(got.rs, want.rs) << what;
    EXPECT_EQ(got.bch, want.bch) << what;
    EXPECT_EQ(got.report.present, want.report.present) << what;
    EXPECT_EQ(got.report.stored, want.report.stored) << what;
    EXPECT_EQ(got.report.computed, want.report.computed) << what;
}

// Encodes the content, damages it, and decodes it through decode_entry and
// through decode_entry_stream with each spool bound given (whole_entry as
// given): every streamed verdict must be decode_entry's. restarts: how many
// times the streamed decode must start its sink over (-1: not checked).
// Returns decode_entry's verdict.
Verdict check_streamed_decodes(const std::string& name, const Bytes& content, const EncodeSettings& settings,
                               const std::function<void(Bytes*, EncodedEntry*)>& damage,
                               std::initializer_list<uint64_t> spools, uint64_t whole_entry, int restarts)
{
    EncodedEntry entry;
    Bytes stored = encode_whole(content, settings, &entry);
    damage(&stored, &entry);
    const EntryCodingParams params = params_of(entry, settings.rs_level);
    const Verdict want = decode_reference(stored, params);
    EntryCodingParams blob_params = params;
    blob_params.keep_blob = true;
    const Verdict want_blob = decode_reference(stored, blob_params);
    for (uint64_t spool : spools) {
        const Verdict got = decode_streamed(stored, params, spool, whole_entry);
        const std::string what = name + (spool < 65536 ? " (spooled to a file)" : "");
        expect_same_verdict(got, want, what);
        if (restarts >= 0) {
            EXPECT_EQ(got.restarts, restarts) << what;
        }
        // Asked for the verified blob instead: the same verdict, and the
        // blob decode_entry keeps.
        expect_same_verdict(decode_streamed(stored, blob_params, spool, whole_entry), want_blob,
                            what + ", blob kept");
    }
    if (want.ok) {
        EXPECT_TRUE(want.content == content) << name;
    }
    return want;
}

struct DecodeCase {
    const char* name;
    uint64_t size;
    bool random;
    EncodeSettings settings;
    // Changes the stored bytes (or the header values) before decoding.
    std::function<void(Bytes*, EncodedEntry*)> damage;
    // Whether the plain route must confirm the entry without starting over.
    bool plain;
};

TEST(EntryStream, DecodeGivesDecodeEntrysVerdictCountsAndLine)
{
    const BchPoly* small = bch_poly_by_id(2);
    auto none = [](Bytes*, EncodedEntry*) {};
    const DecodeCase cases[] = {
        {"intact, two windows and change", 2 * WINDOW_T8 + 999, true, settings_of(0, 2, 8), none, true},
        {"intact, no RS", WINDOW_T8 + 5, true, settings_of(0, 0, 8), none, true},
        {"intact, no BCH", (9u << 20) + 3, true, settings_of(0, 3, 0), none, true},
        {"intact, many small codewords", (9u << 20) + 11, true, settings_of(0, 1, 0, small), none, true},
        {"intact, empty", 0, false, settings_of(6, 2, 8), none, true},
        {"intact, multi-member text", (5u << 20) + 17, false, settings_of(1, 2, 8), none, true},
        {"bytes Reed-Solomon repairs in several windows", 2 * WINDOW_T8 + 1, true, settings_of(0, 2, 8),
         [](Bytes* b, EncodedEntry*) {
             for (uint64_t at : {uint64_t{100}, uint64_t{9000000}, b->size() - 3})
                 (*b)[at] ^= 0x5A;
         },
         true},
        {"bits BCH repairs across windows", WINDOW_T8 + 777, true, settings_of(0, 0, 8),
         [](Bytes* b, EncodedEntry*) {
             flip_bits(b, 10, 3);
             flip_bits(b, WINDOW_T8 + 100, 2);  // in the codeword after the first window
             flip_bits(b, b->size() - 30, 1);
         },
         true},
        {"a block beyond repair", WINDOW_T8, true, settings_of(0, 2, 8),
         [](Bytes* b, EncodedEntry*) {
             for (int i = 0; i < 9; ++i)
                 (*b)[8500000 + i] ^= 0xFF;
         },
         true},
        // Without BCH there is no search: the plain route decides.
        {"flipped blob bit without BCH or RS", 70000, true, settings_of(0, 0, 0),
         [](Bytes* b, EncodedEntry*) { (*b)[500] ^= 1; }, true},
        {"digest that does not match, without BCH", 3000, false, settings_of(6, 2, 0),
         [](Bytes*, EncodedEntry* e) { e->sha256[5] ^= 1; }, true},
        {"stored CRC-16 of zero", 70000, true, settings_of(0, 2, 8),
         [](Bytes*, EncodedEntry* e) { e->crc16 = 0; }, false},
        {"digest that does not match", 3000, false, settings_of(6, 2, 8),
         [](Bytes*, EncodedEntry* e) { e->sha256[0] ^= 1; }, false},
        {"too many bits for BCH in one codeword", 200000, true, settings_of(0, 0, 2),
         [](Bytes* b, EncodedEntry*) { flip_bits(b, 1000, 5); }, false},
    };
    for (const DecodeCase& c : cases) {
        const Bytes content = c.random ? random_bytes(c.size, c.size + 1) : text(c.size, 3);
        const Verdict want = check_streamed_decodes(c.name, content, c.settings, c.damage,
                                                    {uint64_t{64} << 20, uint64_t{1000}}, uint64_t{32} << 20,
                                                    c.plain ? 0 : 1);
        // The damage cases really reach the layer they name.
        const std::string name = c.name;
        if (name.find("Reed-Solomon repairs") != std::string::npos) {
            EXPECT_GE(want.rs, 3) << c.name;
        }
        if (name.find("BCH repairs") != std::string::npos) {
            EXPECT_EQ(want.bch, 6) << c.name;
        }
        if (name.find("beyond repair") != std::string::npos) {
            EXPECT_FALSE(want.ok) << c.name;
        }
    }
}

TEST(EntryStream, DecodeRefusesImpossibleSizesAndToldReadFailures)
{
    const Bytes content = random_bytes(100000, 8);
    EncodedEntry entry;
    const Bytes stored = encode_whole(content, settings_of(0, 2, 8), &entry);
    EntryCodingParams params = params_of(entry, 2);
    EntryStreamLimits limits;
    ContentSink sink;
    StreamDecoded out;
    Crc16Report report;
    int reads = 0;
    auto counting = [&reads](uint64_t, uint8_t*, uint64_t) {
        ++reads;
        return true;
    };
    // A stored size one byte off, and an unknown code: refused unread.
    EXPECT_EQ(decode_entry_stream(counting, stored.size() + 1, params, limits, sink, &out, &report),
              DecodeStatus::corrupt);
    params.bch_poly_id = 999;
    EXPECT_EQ(decode_entry_stream(counting, stored.size(), params, limits, sink, &out, &report),
              DecodeStatus::corrupt);
    EXPECT_EQ(reads, 0);
    params = params_of(entry, 2);
    auto failing = [](uint64_t, uint8_t*, uint64_t) {
        errno = EIO;
        return false;
    };
    EXPECT_EQ(decode_entry_stream(failing, stored.size(), params, limits, sink, &out, &report),
              DecodeStatus::read_failed);
    EXPECT_EQ(out.read_error, EIO);
}

TEST(EntryStream, AFailingSinkDoesNotChangeTheVerdict)
{
    const Bytes content = random_bytes(3u << 20, 12);
    EncodedEntry entry;
    const Bytes stored = encode_whole(content, settings_of(0, 2, 8), &entry);
    const EntryCodingParams params = params_of(entry, 2);
    auto read = [&stored](uint64_t offset, uint8_t* out, uint64_t count) {
        std::memcpy(out, stored.data() + offset, count);
        return true;
    };
    int writes = 0;
    ContentSink sink;
    sink.write = [&writes](const uint8_t*, uint64_t) {
        ++writes;
        errno = ENOSPC;
        return false;
    };
    EntryStreamLimits limits;
    StreamDecoded out;
    Crc16Report report;
    EXPECT_EQ(decode_entry_stream(read, stored.size(), params, limits, sink, &out, &report), DecodeStatus::ok);
    EXPECT_EQ(out.sink_error, ENOSPC);
    EXPECT_EQ(out.length, content.size());
    EXPECT_EQ(writes, 1);  // nothing more is offered after the first failure
}

// The candidate search over a spooled blob (forced here by allowing no entry
// to be decoded whole) against decode_entry's search over the blob in memory:
// the same verdict, counts and line for damage beyond the plain decoder; and
// the same again when the fallback may decode the entry whole.
TEST(EntryStream, SpooledCandidateSearchGivesDecodeEntrysVerdicts)
{
    struct Damage {
        const char* name;
        EncodeSettings settings;
        uint64_t size;
        std::function<void(Bytes*, EncodedEntry*)> apply;
        Bytes content = {};  // empty: made from size
    };
    const BchPoly* small = bch_poly_by_id(2);  // m = 7, t = 2: 14 data bytes per codeword
    constexpr uint64_t cw_small = 14 + 2;
    auto three_bits = [](uint64_t codeword, uint64_t a, uint64_t b, uint64_t c) {
        return [=](Bytes* bytes, EncodedEntry*) {
            for (uint64_t bit : {a, b, c})
                (*bytes)[codeword * cw_small + bit / 8] ^= static_cast<uint8_t>(0x80 >> bit % 8);
            // and a correctable pair elsewhere, counted only by a plain decode
            (*bytes)[5 * cw_small] ^= 0x81;
        };
    };
    std::vector<Damage> cases;
    for (uint64_t a : {0u, 9u, 40u}) {
        for (uint64_t b : {3u, 77u}) {
            cases.push_back({"three bits past t = 2", settings_of(0, 0, 0, small), 700000,
                             three_bits(20000, a, a + b, a + b + 13)});
        }
    }
    cases.push_back({"three bits past t = 2, compressed", settings_of(1, 0, 0, small), 2u << 20,
                     three_bits(3000, 5, 17, 60)});
    // Content of several members, whose first members are decoded while
    // the rest of the blob is still being corrected: a codeword past t near
    // the end (found after members were started), and a blob found unsound
    // only by its CRC-16, once every member but the last was started.
    // Half noise, so that the blob spans several windows.
    Bytes mixed;
    for (int i = 0; i < 12; ++i) {
        const Bytes noise = random_bytes(uint64_t{1} << 20, 100 + i);
        const Bytes words = text(uint64_t{1} << 20, 200 + i);
        mixed.insert(mixed.end(), noise.begin(), noise.end());
        mixed.insert(mixed.end(), words.begin(), words.end());
    }
    cases.push_back({"three bits past t = 2 near the end of several members", settings_of(1, 0, 0, small), 0,
                     [](Bytes* bytes, EncodedEntry*) {
                         const uint64_t codeword = bytes->size() / cw_small - 100;
                         for (uint64_t bit : {4u, 30u, 71u})
                             (*bytes)[codeword * cw_small + bit / 8] ^= static_cast<uint8_t>(0x80 >> bit % 8);
                     },
                     mixed});
    cases.push_back({"wrong stored CRC-16, several members", settings_of(1, 0, 8), 9u << 20,
                     [](Bytes* bytes, EncodedEntry* e) {
                         (*bytes)[77] ^= 0x01;
                         e->crc16 ^= 0x0100;
                     }});
    // One m = 22 codeword swapped for the next (a valid codeword at the wrong
    // place): everything decodes, the CRC-16 says no, nothing to search.
    constexpr uint64_t k22 = 524265, cw22 = k22 + 22;
    cases.push_back({"a codeword swapped for another", settings_of(0, 0, 8), 3 * k22,
                     [](Bytes* bytes, EncodedEntry*) {
                         std::copy(bytes->begin() + cw22, bytes->begin() + 2 * cw22, bytes->begin());
                     }});
    cases.push_back({"nine bits past t = 8 in one m = 22 codeword", settings_of(0, 0, 8), 2 * k22 + 100,
                     [](Bytes* bytes, EncodedEntry*) {
                         for (int i = 0; i < 9; ++i)
                             (*bytes)[cw22 + 1000 + 4099 * i] ^= 0x10;
                     }});
    cases.push_back({"wrong stored CRC-16", settings_of(0, 0, 8), 2 * k22,
                     [](Bytes* bytes, EncodedEntry* e) {
                         (*bytes)[77] ^= 0x01;
                         e->crc16 ^= 0x0100;
                     }});
    // "abc" under id 0002 is 61 62 63 5f 24; with bits 3, 4 and 23 flipped
    // the plain decode fails and the second candidate is the content.
    cases.push_back({"three bits the search corrects", settings_of(0, 0, 0, small), 3,
                     [](Bytes* bytes, EncodedEntry*) {
                         (*bytes)[0] ^= 0x18;
                         (*bytes)[2] ^= 0x01;
                     },
                     {0x61, 0x62, 0x63}});
    int recovered = 0, lost = 0, searched = 0;
    for (const Damage& d : cases) {
        const Bytes content = !d.content.empty()        ? d.content
                              : d.settings.level == 0 ? random_bytes(d.size, d.size)
                                                      : text(d.size, 5);
        const Verdict want = check_streamed_decodes(d.name, content, d.settings, d.apply,
                                                    {uint64_t{64} << 20, uint64_t{4096}}, 0, -1);
        // And with the fallback decoding the entry whole in memory.
        check_streamed_decodes(d.name + std::string(", whole"), content, d.settings, d.apply,
                               {uint64_t{64} << 20}, uint64_t{32} << 20, -1);
        ++(want.ok ? recovered : lost);
        // A success with a BCH count of 0 after a failed codeword is the
        // search's own (the plain decode counts every bit it corrects).
        searched += want.ok && want.bch == 0;
    }
    // The table reaches both outcomes of the search.
    EXPECT_GT(recovered, 0);
    EXPECT_GT(searched, 0);
    EXPECT_GT(lost, 0);
}

}  // namespace
