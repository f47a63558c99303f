// Writes the seed corpus of every fuzz target from archives and codewords
// made by the project's own encoders. Usage: fuzz_make_seeds <corpus dir>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/entry_coding.h"
#include "archive/format.h"
#include "bch/bch.h"
#include "codec/entry_codec.h"
#include "codec/sha256.h"
#include "fuzz_support.h"
#include "rs/rs.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Set by main before any seed function runs; save builds each path from it.
std::string corpus_root;

void save(const std::string& target, const std::string& name, const Bytes& bytes)
{
    std::string dir = corpus_root + "/" + target;
    // The result is ignored because the directory usually exists after the first seed; if it could
    // not be made, the fopen below fails instead.
    mkdir(dir.c_str(), 0755);
    std::FILE* out = std::fopen((dir + "/" + name).c_str(), "wb");
    // fclose is checked too, since buffered bytes may only reach the disk there and a full disk
    // would otherwise pass unnoticed.
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
        std::perror(name.c_str());
        std::exit(1);
    }
}

// Low byte first, the order in which FuzzInput::take_u16 reads: 0x0102 becomes 02 01.
void put16(Bytes* out, uint16_t value)
{
    out->push_back(static_cast<uint8_t>(value));
    out->push_back(static_cast<uint8_t>(value >> 8));
}

void put32(Bytes* out, uint32_t value)
{
    put16(out, static_cast<uint16_t>(value));
    put16(out, static_cast<uint16_t>(value >> 16));
}

void archive_seeds()
{
    Bytes small = fuzz_archive(1);
    Bytes three = fuzz_archive(3);
    save("archive_views", "three-entries", three);
    save("archive_views", "empty", Bytes{'U', 'L', 'V', 'R', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    save("archive_views", "truncated", Bytes(three.begin(), three.begin() + static_cast<long>(three.size() / 2)));
    // The entry header target starts reading at an entry, so the archive header is cut off. One
    // file plus the directory entry makes two entries.
    save("entry_header", "two-entries", Bytes(small.begin() + ARCHIVE_HEADER_SIZE, small.end()));
    save("entry_header", "four-entries", Bytes(three.begin() + ARCHIVE_HEADER_SIZE, three.end()));
}

void decode_entry_seeds()
{
    struct Case { const char* name; std::size_t length; int level, rs_level, bch_t; };
    const Case cases[] = {{"text-defaults", 700, 6, 2, 8}, {"stored-no-ecc", 90, 0, 0, 0},
                          {"stored-t1-rs4", 300, 0, 4, 1}, {"empty", 0, 6, 2, 8}};
    for (const auto& c : cases) {
        Bytes content = fuzz_text(c.length);
        EncodedEntry encoded = fuzz_encode(content, c.level, c.rs_level, c.bch_t);
        Bytes seed;
        // A fixed prefix of 41 bytes (1 + 1 + 1 + 2 + 4 + 32) comes before the stored data. It
        // carries the level the encoder reports, not the one asked for; level 6 with BCH applied
        // gives 0x16.
        seed.push_back(static_cast<uint8_t>(encoded.level_used | (encoded.bch_applied ? 0x10 : 0)));
        seed.push_back(static_cast<uint8_t>(c.rs_level));
        seed.push_back(static_cast<uint8_t>(encoded.bch_poly_id));
        put16(&seed, encoded.crc16);
        put32(&seed, static_cast<uint32_t>(encoded.blob_size));
        seed.insert(seed.end(), encoded.sha256, encoded.sha256 + 32);
        seed.insert(seed.end(), encoded.stored.get(), encoded.stored.get() + encoded.stored_size);
        save("decode_entry", c.name, seed);
    }
}

void rs_seeds()
{
    for (int parity : {8, 16, 32}) {
        // Leaves every block 20 bytes short of RS_BLOCK_SIZE whatever the parity, so the seeds are
        // shortened codewords.
        Bytes data = fuzz_text(static_cast<std::size_t>(RS_BLOCK_SIZE - parity - 20));
        Bytes seed{static_cast<uint8_t>(parity / 2)};
        Bytes block(data.size() + static_cast<std::size_t>(parity));
        rs_encode(data.data(), data.size(), parity, block.data());
        seed.insert(seed.end(), block.begin(), block.end());
        save("rs_decode", "clean-p" + std::to_string(parity), seed);
        // Damages parity / 2 bytes, the most errors a Reed-Solomon code with that much parity can
        // correct. The 1 skips the selector byte; for parity 32, 16 bytes change, at seed offsets
        // 1, 8 and so on up to 106.
        for (int i = 0; i < parity / 2; ++i)
            seed[1 + static_cast<std::size_t>(i) * 7] ^= 0x5a;
        save("rs_decode", "damaged-p" + std::to_string(parity), seed);
    }
}

void bch_seeds()
{
    // The selectors give polynomial ids 2, 11, 21 and 40, through the same 1 + n % 40 mapping that
    // the round trip target uses for its pin.
    for (uint8_t selector : {1, 10, 20, 39}) {
        const BchPoly* poly = bch_poly_by_id(static_cast<uint16_t>(1 + selector % 40));
        uint16_t length = 40;
        Bytes blob = fuzz_text(length);
        Bytes coded(bch_encoded_size(length, poly));
        bch_encode(blob.data(), length, poly, coded.data());
        Bytes seed{selector};
        put16(&seed, length);
        seed.insert(seed.end(), coded.begin(), coded.end());
        save("bch_decode", "clean-" + std::to_string(poly->id), seed);
        // The bound is inclusive, so t + 1 bits are flipped, one more than t, each in a byte of
        // its own. Offset 3 skips the selector and the two length bytes.
        for (int i = 0; i <= poly->t; ++i)
            seed[3 + static_cast<std::size_t>(i) * 3] ^= 0x10;
        save("bch_decode", "damaged-" + std::to_string(poly->id), seed);
    }
}

void roots_seeds()
{
    // Selector (m = 7 + low four bits; top bit: a locator built from
    // positions), then N and L, then coefficients or positions.
    struct Case { const char* name; uint8_t selector; uint32_t n; uint8_t l; };
    // Selector 6 gives m = 7 + 6 = 13; 0x83 has the top bit set and low bits 3, so it means
    // positions with m = 10.
    const Case cases[] = {{"m7-arbitrary", 0, 126, 4}, {"m13-arbitrary", 6, 5000, 31},
                          {"m22-arbitrary", 15, 19000, 7}, {"m10-positions", 0x83, 900, 8},
                          {"m22-positions", 0x8f, 4194000, 31}};
    for (const auto& c : cases) {
        Bytes seed{c.selector};
        put32(&seed, c.n);
        seed.push_back(c.l);
        // Writes l + 1 words, as a polynomial of degree l has l + 1 coefficients. The product
        // wraps modulo 2^32, giving scattered but repeatable values: the second word is
        // 0x3c6ef372.
        for (uint32_t i = 0; i <= c.l; ++i)
            put32(&seed, 0x9e3779b9u * (i + 1));
        save("bch_roots", c.name, seed);
    }
}

// The fields must stay in the order the round trip target takes them: five setting bytes, then one
// 32-bit word per flip, then the content. If the flip count and the words written disagreed,
// content would be read as flips or the reverse.
void roundtrip_seeds()
{
    struct Case { const char* name; uint8_t level, rs, t_index, pin, flips; std::size_t length; };
    // The target reduces these values itself: t_index 4 selects t = 8, and pin 210, being at least
    // 200, selects polynomial 1 + 210 % 40 = 11.
    const Case cases[] = {{"defaults", 1, 2, 4, 0, 0, 500}, {"stored-flips", 0, 1, 2, 0, 3, 300},
                          {"pinned", 0, 0, 0, 210, 1, 64}, {"empty", 2, 4, 6, 0, 0, 0}};
    for (const auto& c : cases) {
        Bytes seed{c.level, c.rs, c.t_index, c.pin, c.flips};
        for (int i = 0; i < c.flips; ++i)
            put32(&seed, 0x01000193u * static_cast<uint32_t>(i + 1));
        Bytes content = fuzz_text(c.length);
        seed.insert(seed.end(), content.begin(), content.end());
        save("entry_roundtrip", c.name, seed);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 1;
    }
    corpus_root = argv[1];
    // Makes only the last directory of the path, so its parent must already exist.
    mkdir(corpus_root.c_str(), 0755);
    archive_seeds();
    decode_entry_seeds();
    rs_seeds();
    bch_seeds();
    roots_seeds();
    roundtrip_seeds();
    return 0;
}
