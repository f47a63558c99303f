#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/lz_stage.h"
#include "test_support.h"
#include "util/alloc.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes compress(const Bytes& input, int level)
{
    uint8_t* out = nullptr;
    uint64_t length = 0;
    EXPECT_EQ(lz_compress_buffer(input.data(), input.size(), level, &out, &length), 0);
    EXPECT_NE(out, nullptr);
    MallocPtr<uint8_t> owner(out);
    return out ? Bytes(out, out + length) : Bytes();
}

// Decompresses; on failure checks that the out-parameters were left alone.
bool decompress(const Bytes& input, Bytes* result)
{
    uint8_t sentinel = 0;
    uint8_t* out = &sentinel;
    uint64_t length = 12345;
    if (lz_decompress_buffer(input.data(), input.size(), &out, &length) != 0) {
        EXPECT_EQ(out, &sentinel);
        EXPECT_EQ(length, 12345u);
        return false;
    }
    EXPECT_NE(out, nullptr);
    EXPECT_NE(out, &sentinel);
    MallocPtr<uint8_t> owner(out);
    result->assign(out, out + length);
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
        uint8_t sentinel = 0;
        uint8_t* out = &sentinel;
        uint64_t length = 7;
        EXPECT_EQ(lz_decompress_buffer_limited(member.data(), member.size(), limit, &out, &length),
                  LZ_OUTPUT_TOO_LONG)
            << limit;
        EXPECT_EQ(out, &sentinel);
        EXPECT_EQ(length, 7u);
    }
    uint8_t* out = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(lz_decompress_buffer_limited(member.data(), member.size(), 4u << 20, &out, &length), 0);
    MallocPtr<uint8_t> owner(out);
    EXPECT_EQ(Bytes(out, out + length), zeros);
}

TEST(LzStage, RefusesLevelsOutsideTheTable)
{
    Bytes input = text(100);
    uint8_t sentinel = 0;
    uint8_t* out = &sentinel;
    uint64_t length = 7;
    EXPECT_EQ(lz_compress_buffer(input.data(), input.size(), 10, &out, &length), -1);
    EXPECT_EQ(lz_compress_buffer(input.data(), input.size(), -1, &out, &length), -1);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(length, 7u);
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

}  // namespace
