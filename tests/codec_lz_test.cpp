#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec/lz_stage.h"
#include "test_support.h"
#include "util/alloc.h"
#include "util/byte_order.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes compress(const Bytes& input, int level)
{
    MallocPtr<uint8_t> out;
    uint64_t length = 0;
    EXPECT_EQ(lz_compress_buffer(input.data(), input.size(), level, &out, &length), 0);
    EXPECT_NE(out, nullptr);
    return out ? Bytes(out.get(), out.get() + length) : Bytes();
}

// A block standing for what an output held before a call, which the call
// must release (the leak checker tells when it does not).
MallocPtr<uint8_t> stale_block()
{
    return MallocPtr<uint8_t>(static_cast<uint8_t*>(std::malloc(16)));
}

// Decompresses; on failure checks that the out-parameters were emptied.
bool decompress(const Bytes& input, Bytes* result)
{
    MallocPtr<uint8_t> out = stale_block();
    const uint8_t* stale = out.get();
    uint64_t length = 12345;
    if (lz_decompress_buffer(input.data(), input.size(), &out, &length) != 0) {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(length, 0u);
        return false;
    }
    EXPECT_NE(out, nullptr);
    EXPECT_NE(out.get(), stale);
    result->assign(out.get(), out.get() + length);
    return true;
}

uint64_t get_le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

Bytes text(std::size_t size)
{
    static const char* words[] = {"archive ", "survives ", "damage ", "block ", "entry ",
                                  "parity ",  "lzip ",     "member ", "\n",     "byte "};
    std::string s;
    uint64_t x = 88172645463325252ull;
    while (s.size() < size) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        s += words[x % 10];
    }
    s.resize(size);
    return Bytes(s.begin(), s.end());
}

struct Input {
    const char* name;
    Bytes bytes;
};

const std::vector<Input>& inputs()
{
    static const std::vector<Input> all = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"tiny", {'a', 'b', 'c', '\n'}},
        {"incompressible", random_bytes(300000, 5)},
        {"large text", text(1200000)},  // more than level 1's dictionary
    };
    return all;
}

TEST(LzStage, RoundTripAtEveryLevel)
{
    for (int level = 1; level <= 9; ++level) {
        for (const Input& input : inputs()) {
            Bytes blob = compress(input.bytes, level);
            Bytes back;
            ASSERT_TRUE(decompress(blob, &back)) << input.name << " level " << level;
            EXPECT_EQ(back, input.bytes) << input.name << " level " << level;
        }
    }
}

// One standard lzip member: "LZIP", version 1, and a trailer that records the
// data size and the member size.
TEST(LzStage, OutputIsOneLzipMember)
{
    for (const Input& input : inputs()) {
        Bytes blob = compress(input.bytes, 6);
        ASSERT_GE(blob.size(), 26u);
        EXPECT_EQ(std::memcmp(blob.data(), "LZIP", 4), 0);
        EXPECT_EQ(blob[4], 1);
        EXPECT_EQ(get_le64(blob.data() + blob.size() - 16), input.bytes.size()) << input.name;
        EXPECT_EQ(get_le64(blob.data() + blob.size() - 8), blob.size()) << input.name;
    }
    // The empty member is longer than its input, and text shrinks.
    EXPECT_GT(compress({}, 1).size(), 0u);
    EXPECT_LT(compress(text(100000), 1).size(), 50000u);
}

TEST(LzStage, LevelsUseTheirOwnParameters)
{
    // Different dictionary / match-length pairs give different members on
    // text larger than the dictionaries of levels 1 and 2.
    Bytes input = text(1700000);
    Bytes one = compress(input, 1), two = compress(input, 2), four = compress(input, 4);
    EXPECT_NE(one, two);
    EXPECT_NE(two, four);
    // Coded dictionary size in the header (byte 5): 2^(low 5 bits) minus
    // (top 3 bits) sixteenths of it. Level 1: 1 MiB; level 2: 1.5 MiB. (On
    // input smaller than the dictionary some lzlib versions record less.)
    auto dictionary = [](const Bytes& m) {
        uint64_t base = 1ull << (m[5] & 0x1F);
        return base - (base / 16) * (m[5] >> 5);
    };
    EXPECT_EQ(dictionary(one), 1u << 20);
    EXPECT_EQ(dictionary(two), 3u << 19);
}

TEST(LzStage, LimitedDecompressionStopsAtTheLimit)
{
    // 4 MiB of zeros compress to a few hundred bytes: a small member that a
    // reader must not let expand past the size it expects.
    const Bytes zeros(4u << 20, 0);
    const Bytes member = compress(zeros, 6);
    ASSERT_LT(member.size(), 4096u);
    for (uint64_t limit : {uint64_t{0}, uint64_t{65535}, uint64_t{(4u << 20) - 1}}) {
        MallocPtr<uint8_t> out = stale_block();
        uint64_t length = 7;
        EXPECT_EQ(lz_decompress_buffer_limited(member.data(), member.size(), limit, &out, &length),
                  LZ_OUTPUT_TOO_LONG)
            << limit;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(length, 0u);
    }
    MallocPtr<uint8_t> out;
    uint64_t length = 0;
    ASSERT_EQ(lz_decompress_buffer_limited(member.data(), member.size(), 4u << 20, &out, &length), 0);
    EXPECT_EQ(Bytes(out.get(), out.get() + length), zeros);
}

TEST(LzStage, RefusesLevelsOutsideTheTable)
{
    Bytes input = text(100);
    for (int level : {10, -1}) {
        MallocPtr<uint8_t> out = stale_block();
        uint64_t length = 7;
        EXPECT_EQ(lz_compress_buffer(input.data(), input.size(), level, &out, &length), -1) << level;
        EXPECT_EQ(out, nullptr) << level;
        EXPECT_EQ(length, 0u) << level;
    }
}

TEST(LzStage, LzipDecodesOurMembersAndWeDecodeLzips)
{
    if (access("/usr/bin/lzip", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/lzip is not installed";
    TempDir dir;
    for (const Input& input : inputs()) {
        Bytes blob = compress(input.bytes, 6);
        std::string path = dir / "blob.lz";
        write_file(path, blob);
        RunResult run = run_program_capture({"/usr/bin/lzip", "-dc", path});
        ASSERT_EQ(run.status, 0) << input.name << ": " << run.err;
        EXPECT_EQ(run.out, std::string(input.bytes.begin(), input.bytes.end())) << input.name;
    }
    Bytes input = text(500000);
    std::string plain = dir / "plain";
    write_file(plain, input);
    RunResult run = run_program_capture({"/usr/bin/lzip", "-c", "-9", plain});
    ASSERT_EQ(run.status, 0) << run.err;
    Bytes back;
    ASSERT_TRUE(decompress(Bytes(run.out.begin(), run.out.end()), &back));
    EXPECT_EQ(back, input);
}

TEST(LzStage, DamagedTrailerFails)
{
    Bytes input = text(50000);
    Bytes blob = compress(input, 6);
    Bytes back;
    ASSERT_TRUE(decompress(blob, &back));
    // Trailer: CRC-32 (4 bytes), data size (8), member size (8).
    for (std::size_t from_end : {20u, 17u, 16u, 12u, 8u, 1u}) {
        Bytes damaged = blob;
        damaged[damaged.size() - from_end] ^= 0x01;
        EXPECT_FALSE(decompress(damaged, &back)) << "byte " << from_end << " from the end";
    }
}

TEST(LzStage, TruncatedMemberFails)
{
    Bytes input = text(50000);
    Bytes blob = compress(input, 6);
    Bytes back;
    for (std::size_t keep : {std::size_t(0), std::size_t(3), std::size_t(6), std::size_t(20),
                             blob.size() / 2, blob.size() - 20, blob.size() - 1}) {
        Bytes cut(blob.begin(), blob.begin() + keep);
        EXPECT_FALSE(decompress(cut, &back)) << "kept " << keep << " of " << blob.size();
    }
    Bytes empty_member = compress({}, 6);
    Bytes cut(empty_member.begin(), empty_member.end() - 1);
    EXPECT_FALSE(decompress(cut, &back));
}

TEST(LzStage, RandomBytesAndDamagedBodyFail)
{
    Bytes back;
    for (uint64_t seed = 1; seed <= 20; ++seed)
        EXPECT_FALSE(decompress(random_bytes(1 + seed * 997, seed), &back)) << seed;
    // Right header, garbage after it.
    Bytes fake = {'L', 'Z', 'I', 'P', 1, 0x14};
    Bytes noise = random_bytes(5000, 99);
    fake.insert(fake.end(), noise.begin(), noise.end());
    EXPECT_FALSE(decompress(fake, &back));
    // A flipped byte inside the compressed stream.
    Bytes blob = compress(text(200000), 6);
    for (std::size_t at : {std::size_t(10), blob.size() / 3, blob.size() / 2}) {
        Bytes damaged = blob;
        damaged[at] ^= 0x40;
        EXPECT_FALSE(decompress(damaged, &back)) << "at " << at;
    }
}

// Level 1 cuts members of 2 MiB (twice its dictionary).
constexpr uint64_t SPAN1 = 2u << 20;

// Text that repeats with small changes: megabytes of it compress quickly.
Bytes repetitive(uint64_t size)
{
    const Bytes unit = text(65536);
    Bytes bytes;
    bytes.reserve(size);
    for (uint64_t i = 0; bytes.size() < size; ++i) {
        bytes.insert(bytes.end(), unit.begin(), unit.end());
        bytes[bytes.size() - 1 - i % 65536] ^= static_cast<uint8_t>(i);
    }
    bytes.resize(size);
    return bytes;
}

Bytes slice(const Bytes& bytes, uint64_t from, uint64_t count)
{
    return Bytes(bytes.begin() + from, bytes.begin() + std::min<uint64_t>(from + count, bytes.size()));
}

// The members a blob's trailers name, from its end: sizes of each member.
std::vector<uint64_t> member_sizes(const Bytes& blob)
{
    std::vector<uint64_t> sizes;
    uint64_t end = blob.size();
    while (end >= 26) {
        uint64_t size = get_le64(blob.data() + end - 8);
        if (size > end)
            break;
        sizes.insert(sizes.begin(), size);
        end -= size;
    }
    return end == 0 ? sizes : std::vector<uint64_t>{};
}

TEST(LzMembers, InputAboveTwiceTheDictionaryIsCutIntoIndependentMembers)
{
    struct Case {
        uint64_t length;
        uint64_t members;
    };
    const Bytes input = repetitive(4 * SPAN1 + 1);
    for (const Case& c : {Case{SPAN1, 1}, Case{SPAN1 + 1, 2}, Case{3 * SPAN1, 3}, Case{4 * SPAN1 + 1, 5}}) {
        const Bytes part = slice(input, 0, c.length);
        EXPECT_EQ(lz_member_count(part.size(), 1), c.members) << c.length;
        const Bytes blob = compress(part, 1);
        // Each member is exactly what one member of its slice would be.
        Bytes expected;
        for (uint64_t at = 0; at < part.size(); at += SPAN1) {
            ByteBuffer one;
            byte_buffer_init(&one);
            ASSERT_TRUE(lz_compress_member(part.data() + at, std::min(SPAN1, part.size() - at), 1, &one));
            expected.insert(expected.end(), one.data.get(), one.data.get() + one.length);
            byte_buffer_free(&one);
        }
        EXPECT_EQ(blob, expected) << c.length;
        EXPECT_EQ(member_sizes(blob).size(), c.members) << c.length;
        Bytes back;
        ASSERT_TRUE(decompress(blob, &back)) << c.length;
        EXPECT_EQ(back, part) << c.length;
    }
    EXPECT_EQ(lz_member_span(6), 16u << 20);
    EXPECT_EQ(lz_member_count(0, 6), 1u);
}

TEST(LzMembers, AReusedEncoderWritesWhatAFreshOneWrites)
{
    const Bytes first = text(700000), second = random_bytes(90000, 3), third = text(1500);
    std::vector<Bytes> reused;
    for (const Bytes* input : {&first, &second, &third, &first})
        reused.push_back(compress(*input, 4));
    // A new thread starts with no encoder of its own.
    auto fresh = [](const Bytes& input) {
        Bytes result;
        std::thread([&] { result = compress(input, 4); }).join();
        return result;
    };
    EXPECT_EQ(reused[0], fresh(first));
    EXPECT_EQ(reused[1], fresh(second));
    EXPECT_EQ(reused[2], fresh(third));
    EXPECT_EQ(reused[3], reused[0]);
}

TEST(LzMembers, LzipReadsTheMultiMemberBlob)
{
    if (access("/usr/bin/lzip", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/lzip is not installed";
    TempDir dir;
    const Bytes input = repetitive(2 * SPAN1 + 12345);
    const Bytes blob = compress(input, 1);
    ASSERT_EQ(member_sizes(blob).size(), 3u);
    write_file(dir / "blob.lz", blob);
    RunResult test = run_program_capture({"/usr/bin/lzip", "-t", dir / "blob.lz"});
    EXPECT_EQ(test.status, 0) << test.err;
    RunResult plain = run_program_capture({"/usr/bin/lzip", "-dc", dir / "blob.lz"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(plain.out == std::string(input.begin(), input.end()));
}

TEST(LzMembers, DamageInAnyMemberFailsTheWholeBlob)
{
    const Bytes input = repetitive(3 * SPAN1);
    const Bytes blob = compress(input, 1);
    const std::vector<uint64_t> sizes = member_sizes(blob);
    ASSERT_EQ(sizes.size(), 3u);
    Bytes back;
    // Inside the second member's stream, its trailer's member size (which
    // breaks the split from the end, so one decoder judges the blob), and a
    // byte appended after the last member.
    const uint64_t second_end = sizes[0] + sizes[1];
    for (uint64_t at : {sizes[0] + sizes[1] / 2, second_end - 8, second_end - 16, blob.size() - 1}) {
        Bytes damaged = blob;
        damaged[at] ^= 0x21;
        EXPECT_FALSE(decompress(damaged, &back)) << at;
    }
    Bytes longer = blob;
    longer.push_back(0);
    EXPECT_FALSE(decompress(longer, &back));
    Bytes cut(blob.begin(), blob.end() - 1);
    EXPECT_FALSE(decompress(cut, &back));
    // The limit holds across members, whose sizes the trailers state.
    MallocPtr<uint8_t> out;
    uint64_t length = 0;
    EXPECT_EQ(lz_decompress_buffer_limited(blob.data(), blob.size(), input.size() - 1, &out, &length),
              LZ_OUTPUT_TOO_LONG);
    ASSERT_EQ(lz_decompress_buffer_limited(blob.data(), blob.size(), input.size(), &out, &length), 0);
    EXPECT_EQ(length, input.size());
}

// Decodes through lz_decompress_stream with the given window; its status.
// The sink must only ever be called on the calling thread (it may hash).
int stream_decode(const Bytes& blob, uint64_t limit, uint64_t window, Bytes* content)
{
    content->clear();
    const std::thread::id caller = std::this_thread::get_id();
    auto read = [&blob](uint64_t offset, uint8_t* out, uint64_t count) {
        if (offset > blob.size() || count > blob.size() - offset)
            return false;
        std::memcpy(out, blob.data() + offset, count);
        return true;
    };
    auto sink = [content, caller](const uint8_t* bytes, uint64_t count) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        content->insert(content->end(), bytes, bytes + count);
        return true;
    };
    return lz_decompress_stream(read, blob.size(), limit, window, sink);
}

TEST(LzMembers, StreamedDecodeGivesTheSameContentAndVerdicts)
{
    const Bytes input = repetitive(4 * SPAN1 + 777);
    const Bytes multi = compress(input, 1);
    ByteBuffer one;  // one member of the whole input
    byte_buffer_init(&one);
    ASSERT_TRUE(lz_compress_member(input.data(), input.size(), 1, &one));
    const Bytes single(one.data.get(), one.data.get() + one.length);
    byte_buffer_free(&one);
    Bytes back;
    for (const Bytes* blob : {&multi, &single}) {
        // Windows smaller than a member, of about two members, and of all.
        for (uint64_t window : {uint64_t{65536}, 2 * SPAN1, uint64_t{64} << 20}) {
            ASSERT_EQ(stream_decode(*blob, input.size(), window, &back), 0) << window;
            EXPECT_TRUE(back == input) << window;
            EXPECT_EQ(stream_decode(*blob, input.size() - 1, window, &back), LZ_OUTPUT_TOO_LONG)
                << window;
        }
        Bytes damaged = *blob;
        damaged[damaged.size() / 2] ^= 0x10;
        EXPECT_EQ(stream_decode(damaged, input.size(), 2 * SPAN1, &back), -1);
    }
    // A sink that refuses stops the decode.
    auto read = [&multi](uint64_t offset, uint8_t* out, uint64_t count) {
        std::memcpy(out, multi.data() + offset, count);
        return true;
    };
    EXPECT_EQ(lz_decompress_stream(read, multi.size(), UINT64_MAX, SPAN1,
                                   [](const uint8_t*, uint64_t) { return false; }),
              -1);
}

}  // namespace

namespace {

// Feeds the blob to an early decode in pieces of the given size and
// finishes it: the status, the content, and how much of the blob was in
// members started early. in_place: the decode is told the blob's own bytes.
struct EarlyRun {
    int status = 0;
    Bytes content;
    uint64_t held = 0;
};

EarlyRun early_decode(const Bytes& fed, uint64_t piece, uint64_t window, bool in_place,
                      uint64_t limit = UINT64_MAX)
{
    EarlyRun run;
    LzEarly early =
        lz_early_start(window, 1, fed.size(), limit, uint64_t{1} << 20, in_place ? fed.data() : nullptr);
    for (uint64_t at = 0; at < fed.size(); at += piece)
        lz_early_take(early.get(), fed.data() + at, std::min<uint64_t>(piece, fed.size() - at));
    EXPECT_TRUE(lz_early_kept(early.get()));
    run.held = lz_early_held(early.get());
    const std::thread::id caller = std::this_thread::get_id();
    auto sink = [&run, caller](const uint8_t* bytes, uint64_t count) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        run.content.insert(run.content.end(), bytes, bytes + count);
        return true;
    };
    run.status = lz_early_finish(early.get(), sink);
    return run;
}

// The early decode's cases, its bytes copied or in place.
void decode_early_cases(const Bytes& blob, const Bytes& input, const Bytes& wide, const Bytes& noise, bool in_place)
{
    // Every member, the last one included (which ends where the blob does),
    // starts as soon as its bytes are in, whatever the pieces they come in.
    for (uint64_t piece : {uint64_t{1} << 30, uint64_t{65536}, uint64_t{4099}, uint64_t{3}}) {
        const EarlyRun run = early_decode(blob, piece, uint64_t{64} << 20, in_place);
        ASSERT_EQ(run.status, 0) << piece;
        EXPECT_TRUE(run.content == input) << piece;
        EXPECT_EQ(run.held, blob.size()) << piece;
    }
    // What cannot start early is kept and decoded at the end, with the same
    // result: a window too small for any member, or too small for all of
    // them; a member longer than one of level 1 could be (noise at level
    // 3, whose span is twice as long).
    for (uint64_t window : {SPAN1 - 1, 2 * SPAN1}) {
        const EarlyRun run = early_decode(blob, 65536, window, in_place);
        ASSERT_EQ(run.status, 0) << window;
        EXPECT_TRUE(run.content == input) << window;
        EXPECT_EQ(run.held, window < SPAN1 ? 0 : member_sizes(blob)[0] + member_sizes(blob)[1]) << window;
    }
    const EarlyRun wide_run = early_decode(wide, uint64_t{1} << 30, uint64_t{64} << 20, in_place);
    ASSERT_EQ(wide_run.status, 0);
    EXPECT_TRUE(wide_run.content == noise);
    EXPECT_EQ(wide_run.held, 0u);
    // The verdicts of lz_decompress_stream on the same bytes: content
    // longer than the limit; a member damaged; bytes after the last member
    // or a blob cut short (its last member is then no member).
    Bytes content;
    const EarlyRun limited = early_decode(blob, 65536, uint64_t{64} << 20, in_place, input.size() - 1);
    EXPECT_EQ(limited.status, LZ_OUTPUT_TOO_LONG);
    EXPECT_EQ(stream_decode(blob, input.size() - 1, uint64_t{64} << 20, &content), LZ_OUTPUT_TOO_LONG);
    Bytes damaged = blob;
    damaged[member_sizes(blob)[0] / 2] ^= 0x40;
    Bytes longer = blob;
    longer.push_back(0);
    Bytes cut(blob.begin(), blob.end() - 1);
    for (const Bytes* fed : {&damaged, &longer, &cut}) {
        const EarlyRun run = early_decode(*fed, 65536, uint64_t{64} << 20, in_place);
        EXPECT_EQ(run.status, -1);
        EXPECT_EQ(stream_decode(*fed, UINT64_MAX, uint64_t{64} << 20, &content), -1);
    }
}

TEST(LzMembers, MembersDecodedEarlyGiveTheStreamedDecodesContentAndVerdicts)
{
    const Bytes input = repetitive(4 * SPAN1 + 777);
    const Bytes blob = compress(input, 1);
    ASSERT_EQ(member_sizes(blob).size(), 5u);
    const Bytes noise = random_bytes(uint64_t{8} << 20, 9);
    const Bytes wide = compress(noise, 3);
    ASSERT_EQ(member_sizes(wide).size(), 2u);
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "copied");
        decode_early_cases(blob, input, wide, noise, in_place);
    }
    // The blob in place is told free once, and only when no member reads it
    // any more: whatever the caller then does with it leaves the content as
    // it is. A copied blob is the decode's own, and nothing is told. The
    // first member is short, so that the ones after it are still being
    // decoded when it has been handed on.
    const Bytes head = text(1000), body = text(4 * SPAN1);
    Bytes joined = compress(head, 1);
    const Bytes body_blob = compress(body, 1);
    joined.insert(joined.end(), body_blob.begin(), body_blob.end());
    Bytes whole = head;
    whole.insert(whole.end(), body.begin(), body.end());
    ASSERT_EQ(member_sizes(joined).size(), 5u);
    for (bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "in place" : "copied");
        for (int trial = 0; trial < 4; ++trial) {
            Bytes fed = joined;
            LzEarly early = lz_early_start(uint64_t{64} << 20, 1, fed.size(), UINT64_MAX, uint64_t{1} << 20,
                                           in_place ? fed.data() : nullptr);
            for (uint64_t at = 0; at < fed.size(); at += 65536)
                lz_early_take(early.get(), fed.data() + at, std::min<uint64_t>(65536, fed.size() - at));
            if (!in_place)
                std::fill(fed.begin(), fed.end(), uint8_t{0xA5});  // taken already: copied
            Bytes content;
            int told = 0;
            uint64_t handed_then = 0;
            auto sink = [&content](const uint8_t* bytes, uint64_t count) {
                content.insert(content.end(), bytes, bytes + count);
                return true;
            };
            auto blob_done = [&] {
                ++told;
                handed_then = content.size();
                std::fill(fed.begin(), fed.end(), uint8_t{0xA5});
            };
            ASSERT_EQ(lz_early_finish(early.get(), sink, blob_done), 0);
            EXPECT_TRUE(content == whole);
            EXPECT_EQ(told, in_place ? 1 : 0);
            EXPECT_LE(handed_then, whole.size());
        }
    }
    // Members decoded early and never asked for are stopped and dropped.
    for (int i = 0; i < 3; ++i) {
        LzEarly early = lz_early_start(uint64_t{64} << 20, 1, blob.size(), UINT64_MAX, uint64_t{1} << 20);
        lz_early_take(early.get(), blob.data(), blob.size());
    }
}

}  // namespace
