/*
 * Checks the CRC-16, CRC-32 and SHA-256 routines by computing each result in more than one way and
 * requiring agreement. Slow reference rules in the anonymous namespace anchor the CRCs, fixed
 * digests anchor SHA-256, and the portable routines then serve as the yardstick for the
 * CPU-specific ones. Kernels that need CPU features are called only after a feature check, so how
 * much is covered depends on the machine. Lengths above 4 GiB come from a mapping of zero pages,
 * and those tests skip themselves when the mapping fails. The last tests feed data in pieces,
 * where a context or register must be initialised, carried through each update and, for SHA-256,
 * finalised once.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/crc16.h"
#include "codec/crc32.h"
#include "codec/crc_fold.h"
#include "codec/sha256.h"
#include "codec/sha256_internal.h"
#include "test_support.h"
#include "util/cpu_features.h"

namespace {

// The byte-table rules, written out independently of the library.
uint16_t crc16_byte_rule(const uint8_t* bytes, std::size_t length)
{
    // Entry i is what eight shift steps make of i placed in the top byte of a 16-bit register. For
    // i = 1, seven shifts turn 0x0100 into 0x8000, and the eighth gives 0x10000 ^ 0x1021 =
    // 0x11021, which the cast stores as 0x1021. Bits that climb above bit 15 do no harm on the
    // way, because the test looks at 0x8000 alone and the cast drops them.
    uint16_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 0x8000u) ? (value << 1) ^ 0x1021u : value << 1;
        table[i] = static_cast<uint16_t>(value);
    }
    // The register starts at all ones and is returned without a final inversion, so zero bytes of
    // input give 0xFFFF.
    uint32_t reg = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i)
        reg = ((reg << 8) ^ table[((reg >> 8) ^ bytes[i]) & 0xFF]) & 0xFFFF;
    return static_cast<uint16_t>(reg);
}

// Works bit by bit with no table, lowest bit first, which is why each byte enters at the low end
// of the register and the shifts go right.
uint32_t crc32_bit_rule(const uint8_t* bytes, std::size_t length)
{
    uint32_t reg = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        reg ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    // The closing inversion belongs to the finished CRC, not to the running register. With no
    // input it turns 0xFFFFFFFF into 0.
    return ~reg;
}

using Digest = std::array<uint8_t, 32>;

std::string hex(const Digest& digest)
{
    std::string text;
    // Room for two hex digits and the terminating zero that snprintf writes.
    char pair[3];
    for (uint8_t byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// Adapts functions with a raw output pointer to a value that can be compared and printed. The
// function passed in must write no more than 32 bytes, the size of the array behind the pointer.
Digest digest_of(void (*fn)(const void*, uint64_t, uint8_t*), const void* bytes, uint64_t length)
{
    Digest digest{};
    fn(bytes, length, digest.data());
    return digest;
}

// Every way of computing the digest this build offers: the dispatcher, and
// each block function on its own where the CPU can run it.
std::vector<std::pair<const char*, void (*)(const void*, uint64_t, uint8_t*)>> sha256_paths()
{
    std::vector<std::pair<const char*, void (*)(const void*, uint64_t, uint8_t*)>> paths = {
        {"dispatch", sha256_compute}, {"portable", sha256_compute_portable}};
    if (sha256_have_shani())
        paths.emplace_back("shani", sha256_compute_shani);
    return paths;
}

// A read-only stretch of zero pages: large lengths without committing memory.
struct ZeroMapping {
    // The object owns the mapping for its whole lifetime, so pointers taken from data must not
    // outlive it. Construction does not throw when mmap fails; callers have to test data for null
    // before reading.
    explicit ZeroMapping(uint64_t length) : size(length)
    {
        void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // mmap reports failure with MAP_FAILED, which is not a null pointer, so it is translated
        // here to let callers and the destructor use a plain null test.
        data = p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p);
    }
    ~ZeroMapping()
    {
        if (data != nullptr)
            munmap(const_cast<uint8_t*>(data), size);
    }
    uint64_t size;
    const uint8_t* data = nullptr;
};

}  // namespace

TEST(Crc32, CheckValueAndEmpty)
{
    EXPECT_EQ(crc32_compute("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_compute("", 0), 0u);
    EXPECT_EQ(crc32_compute(nullptr, 0), 0u);
    // The checks above make no explicit call to this first. Calling it afterwards must leave the
    // results unchanged.
    crc32_init_table();
    EXPECT_EQ(crc32_compute("123456789", 9), 0xCBF43926u);
}

TEST(Crc32, MatchesBitwiseRuleOnRandomData)
{
    // The fixed start at offset 3 varies only the length, while the later loop varies the start
    // and always runs to the end of the buffer, giving lengths from 1000 down to 985.
    const std::vector<uint8_t> data = random_bytes(1000, 32);
    for (std::size_t length = 0; length <= 200; ++length)
        ASSERT_EQ(crc32_compute(data.data() + 3, length), crc32_bit_rule(data.data() + 3, length))
            << "length " << length;
    EXPECT_EQ(crc32_compute(data.data(), data.size()), crc32_bit_rule(data.data(), data.size()));
    for (std::size_t offset = 0; offset < 16; ++offset)
        ASSERT_EQ(crc32_compute(data.data() + offset, data.size() - offset),
                  crc32_bit_rule(data.data() + offset, data.size() - offset))
            << "offset " << offset;
}

TEST(Crc16, CheckValueAndEmpty)
{
    EXPECT_EQ(crc16_compute("123456789", 9), 0x29B1u);
    // Unlike CRC-32, an empty message gives the starting register itself, since nothing is
    // inverted at the end.
    EXPECT_EQ(crc16_compute(nullptr, 0), 0xFFFFu);
    EXPECT_EQ(crc16_compute("", 0), 0xFFFFu);
}

TEST(Crc16, SlicingMatchesByteRuleForEveryLengthAndAlignment)
{
    const std::vector<uint8_t> data = random_bytes(4096, 16);
    for (std::size_t align = 0; align < 16; ++align) {
        for (std::size_t length = 0; length <= 300; ++length) {
            const uint8_t* p = data.data() + align;
            ASSERT_EQ(crc16_compute(p, length), crc16_byte_rule(p, length))
                << "align " << align << " length " << length;
        }
    }
    // The 13 extra bytes leave a tail after any split into 16-byte steps, so both the long run and
    // its remainder are covered.
    const std::vector<uint8_t> big = random_bytes(3 * 1024 * 1024 + 13, 17);
    EXPECT_EQ(crc16_compute(big.data(), big.size()), crc16_byte_rule(big.data(), big.size()));
}

TEST(Crc16, ZeroStoredValueIsOrdinary)
{
    // Appending the big-endian CRC to a message drives the register to zero,
    // so a CRC of 0x0000 is a value like any other.
    uint8_t message[11] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0x29, 0xB1};
    EXPECT_EQ(crc16_compute(message, sizeof message), 0x0000u);
}

TEST(Crc16, LengthAbove4GiB)
{
    // A zero byte multiplies the register by x^8 modulo 0x11021, where x has
    // order 32767, so the CRC over n zero bytes repeats with period 32767. A
    // length cut to 32 bits (5 bytes here) would give a different value.
    const std::vector<uint8_t> zeros(32767 + 9, 0);
    // Confirms the period on a small buffer first, so that the 9-byte CRC can stand in as the
    // expected value for the huge input.
    ASSERT_EQ(crc16_compute(zeros.data(), 32767 + 9), crc16_compute(zeros.data(), 9));
    const uint64_t length = (uint64_t{1} << 32) + 5;  // 2^32 = 4 (mod 32767): 9 bytes' worth
    // Guards the test itself: if these two values were equal, a truncated length would go
    // unnoticed.
    ASSERT_NE(crc16_compute(zeros.data(), 9), crc16_compute(zeros.data(), 5));
    ZeroMapping zero_pages(length);
    if (zero_pages.data == nullptr)
        GTEST_SKIP() << "cannot map " << length << " bytes";
    EXPECT_EQ(crc16_compute(zero_pages.data, length), crc16_compute(zeros.data(), 9));
}

TEST(CrcFold, EveryKernelGivesTheTablesRegister)
{
    // Each folding kernel this CPU can run, against the tables, on every
    // length up to a few folding blocks and at every alignment, from several
    // starting registers (a CRC continued from an earlier piece included).
    struct Path {
        const char* name;
        // Both function types take a running register and return the next one. Starting values and
        // the CRC-32 inversion are left to the caller.
        Crc32Update crc32;
        Crc16Update crc16;
        // Feature mask that cpu_has must accept before the kernels are called. The "chosen" row
        // uses 0 because its functions were already selected for this CPU, so it is expected to
        // run everywhere.
        uint32_t needs;
    };
    const Path paths[] = {{"pclmul", crc32_update_pclmul, crc16_update_pclmul, crc_fold_pclmul_features()},
                          {"vpclmul", crc32_update_vpclmul, crc16_update_vpclmul, crc_fold_vpclmul_features()},
                          {"chosen", crc32_best_update(), crc16_best_update(), 0}};
    const std::vector<uint8_t> data = random_bytes(8192, 41);
    const uint32_t registers[] = {0xFFFFFFFFu, 0, 0x12345678u};
    int ran = 0;
    for (const Path& path : paths) {
        if (!cpu_has(path.needs))
            continue;
        ++ran;
        // Alignments run 0 to 16 one by one, then 29, 42 and 55; lengths run 0 to 600 one by one,
        // then in steps of 37 up to 1081. The furthest read therefore ends at 55 + 1081 = 1136,
        // well inside the 8192 bytes.
        for (std::size_t align = 0; align < 64; align += (align < 16 ? 1 : 13))
            for (std::size_t length = 0; length <= 1100; length += (length < 600 ? 1 : 37))
                for (uint32_t reg : registers) {
                    const uint8_t* p = data.data() + align;
                    ASSERT_EQ(path.crc32(reg, p, length), crc32_update_portable(reg, p, length))
                        << path.name << " crc32 align " << align << " length " << length << " reg " << reg;
                    // The CRC-16 kernels get the low half of the same register: 0xFFFF, 0 and
                    // 0x5678.
                    const uint16_t reg16 = static_cast<uint16_t>(reg);
                    ASSERT_EQ(path.crc16(reg16, p, length), crc16_update_portable(reg16, p, length))
                        << path.name << " crc16 align " << align << " length " << length << " reg " << reg16;
                }
        const std::vector<uint8_t> big = random_bytes(5 * 1024 * 1024 + 77, 43);
        // Large inputs are held against the independent rules rather than the portable tables, so
        // a mistake shared by kernel and tables would show. The XOR supplies the inversion that
        // crc32_bit_rule includes and the register functions do not; CRC-16 needs none.
        EXPECT_EQ(path.crc32(0xFFFFFFFFu, big.data() + 1, big.size() - 1) ^ 0xFFFFFFFFu,
                  crc32_bit_rule(big.data() + 1, big.size() - 1))
            << path.name;
        EXPECT_EQ(path.crc16(0xFFFF, big.data() + 1, big.size() - 1), crc16_byte_rule(big.data() + 1, big.size() - 1))
            << path.name;
    }
    EXPECT_GE(ran, 1);
}

TEST(CrcFold, KernelsFollowTheCpuOverride)
{
    // Under ULVAR_CPU=portable the tables run; otherwise the widest kernel
    // the CPU and the override allow.
    const Crc32Update expected = cpu_has(crc_fold_vpclmul_features()) ? crc32_update_vpclmul
                                 : cpu_has(crc_fold_pclmul_features()) ? crc32_update_pclmul
                                                                       : crc32_update_portable;
    EXPECT_EQ(crc32_best_update(), expected);
    if (cpu_features() == 0) {
        EXPECT_EQ(crc16_best_update(), &crc16_update_portable);
    }
}

TEST(Sha256, StandardVectorsOnEveryPath)
{
    const std::string million_a(1000000, 'a');
    const std::string m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string m896 =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
        "mnopqrstnopqrstu";
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {m448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {m896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [name, fn] : sha256_paths()) {
        for (const auto& [message, expected] : vectors)
            EXPECT_EQ(hex(digest_of(fn, message.data(), message.size())), expected)
                << name << " over " << message.size() << " bytes";
        // Reuses the digest in the first row, that of an empty message, so that row has to stay
        // first. A null pointer is acceptable input when the length is zero.
        EXPECT_EQ(hex(digest_of(fn, nullptr, 0)), vectors[0].second) << name << " null pointer";
    }
}

TEST(Sha256, ShaniAndPortableAgreeOnRandomInputs)
{
    if (!sha256_have_shani())
        GTEST_SKIP() << "this CPU has no SHA extensions";
    const std::vector<uint8_t> data = random_bytes(4 * 1024 * 1024 + 77, 256);
    for (std::size_t length = 0; length <= 300; ++length) {
        // Odd offsets keep the unaligned loads honest.
        const uint8_t* p = data.data() + (length % 7);
        ASSERT_EQ(digest_of(sha256_compute_shani, p, length), digest_of(sha256_compute_portable, p, length))
            << "length " << length;
    }
    // 1 MiB is a whole number of 64-byte blocks, while the other two lengths leave 12 and 13 bytes
    // for the final padded block.
    for (std::size_t length : {std::size_t{1} << 20, data.size() - 1, data.size()}) {
        EXPECT_EQ(digest_of(sha256_compute_shani, data.data(), length),
                  digest_of(sha256_compute_portable, data.data(), length))
            << "length " << length;
    }
    EXPECT_EQ(digest_of(sha256_compute, data.data(), data.size()),
              digest_of(sha256_compute_shani, data.data(), data.size()));
}

TEST(Sha256, DifferentInputsDifferentDigests)
{
    // A one-bit change anywhere, the padding boundaries included, changes the digest.
    std::vector<uint8_t> data = random_bytes(130, 9);
    // Padding needs one marker byte and an 8-byte length. 55 + 9 = 64 still fits one block, while
    // 56 spills into a second; 119 and 120 are the same boundary one block later.
    for (std::size_t length : {55u, 56u, 63u, 64u, 119u, 120u, 128u}) {
        const Digest before = digest_of(sha256_compute, data.data(), length);
        data[length - 1] ^= 0x01;
        EXPECT_NE(digest_of(sha256_compute, data.data(), length), before) << "length " << length;
        // Undoes the flip, so that the shorter digest below and the next length start from the
        // original bytes.
        data[length - 1] ^= 0x01;
        EXPECT_NE(digest_of(sha256_compute, data.data(), length - 1), before) << "length " << length;
    }
}

TEST(Sha256, LengthAbove4GiB)
{
    // Digest of 2^32 + 5 zero bytes, computed by coreutils sha256sum; the
    // bit count no longer fits in 32 bits (nor does the byte count).
    const uint64_t length = (uint64_t{1} << 32) + 5;
    ZeroMapping zero_pages(length);
    if (zero_pages.data == nullptr)
        GTEST_SKIP() << "cannot map " << length << " bytes";
    EXPECT_EQ(hex(digest_of(sha256_compute, zero_pages.data, length)),
              "709fc0b74f7c916cedccb212d681c035f36ffbb31ebfe806eb40c31592744eb5");
}

// Pieces of every size, split at every kind of offset, give the digest and
// the CRC of the whole.
TEST(Checksums, PiecewiseEqualsWhole)
{
    const std::vector<uint8_t> data = random_bytes(5000, 77);
    uint8_t whole[32];
    sha256_compute(data.data(), data.size(), whole);
    const uint16_t crc = crc16_compute(data.data(), data.size());
    for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(63), std::size_t(64),
                              std::size_t(65), std::size_t(1000), data.size()}) {
        Sha256Context ctx;
        sha256_init(&ctx);
        // Starts from the value crc16_compute gives for no input. As CRC-16 has no closing step,
        // the register after the last piece can be compared with the whole CRC directly.
        uint16_t running = 0xFFFF;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            // The last piece may be short: with pieces of 7, the final one holds 5000 - 4998 = 2
            // bytes.
            const std::size_t n = std::min(piece, data.size() - at);
            sha256_update(&ctx, data.data() + at, n);
            // An empty update with a null pointer must change nothing, even while the context
            // holds a partly filled block.
            sha256_update(&ctx, nullptr, 0);
            running = crc16_update(running, data.data() + at, n);
        }
        uint8_t digest[32];
        sha256_final(&ctx, digest);
        EXPECT_EQ(std::memcmp(digest, whole, 32), 0) << piece;
        EXPECT_EQ(running, crc) << piece;
    }
    // A change to one piece, through the zero-byte extension alone.
    std::vector<uint8_t> changed = data;
    const uint8_t piece[5] = {1, 2, 3, 4, 5};
    for (std::size_t i = 0; i < 5; ++i)
        changed[1234 + i] ^= piece[i];
    // CRCs of equal-length messages differ by the CRC of their XOR, with the starting registers
    // cancelling out, hence the start at 0. The 1234 unchanged bytes in front leave a zero
    // register at zero and can be skipped. The change covers bytes 1234 to 1238, so 5000 - 1239 =
    // 3761 zero bytes remain to be applied.
    const uint16_t delta = crc16_zeros(crc16_update(0, piece, 5), data.size() - 1239);
    EXPECT_EQ(static_cast<uint16_t>(crc ^ delta), crc16_compute(changed.data(), changed.size()));
    const std::vector<uint8_t> zeros(100000, 0);
    // A count of 0 must return the register unchanged, and 65537 would show a count cut to 16
    // bits.
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{255}, uint64_t{65537}, uint64_t{100000}})
        EXPECT_EQ(crc16_zeros(0xBEEF, n), crc16_update(0xBEEF, zeros.data(), n)) << n;
    // Finalising straight after initialising, with no update between, must equal the one-shot
    // digest of no bytes.
    Sha256Context empty;
    sha256_init(&empty);
    uint8_t digest[32], expected[32];
    sha256_final(&empty, digest);
    sha256_compute(nullptr, 0, expected);
    EXPECT_EQ(std::memcmp(digest, expected, 32), 0);
}

TEST(Sha256, StreamMatchesOneShotForEverySplit)
{
    const std::vector<uint8_t> data = random_bytes(300, 77);
    for (std::size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 300}) {
        Digest whole = digest_of(sha256_compute, data.data(), length);
        // Short lengths try every first split; above 70 the step of 13 keeps the number of
        // combinations down while still landing at varied offsets within a block.
        for (std::size_t first = 0; first <= length; first += (length > 70 ? 13 : 1)) {
            // The middle piece is empty, a single byte or as long as a full block. With length 65
            // and first = 1, a middle of 64 completes one block, leaves one byte buffered and
            // makes the third piece empty.
            for (std::size_t second : {std::size_t{0}, std::size_t{1}, std::size_t{64}}) {
                // The third length is an unsigned subtraction, so splits that overrun the message
                // must be skipped before it wraps round to a huge value.
                if (first + second > length)
                    continue;
                Sha256Context stream;
                sha256_init(&stream);
                sha256_update(&stream, data.data(), first);
                sha256_update(&stream, data.data() + first, second);
                sha256_update(&stream, data.data() + first + second, length - first - second);
                Digest got{};
                sha256_final(&stream, got.data());
                ASSERT_EQ(hex(got), hex(whole)) << length << " split " << first << "+" << second;
            }
        }
    }
    // The loop only shows that streaming agrees with the one-shot function; this known digest ties
    // the streaming path to a fixed answer as well.
    Sha256Context stream;
    sha256_init(&stream);
    sha256_update(&stream, "abc", 3);
    Digest abc{};
    sha256_final(&stream, abc.data());
    EXPECT_EQ(hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
