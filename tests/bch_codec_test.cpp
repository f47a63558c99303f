// Field arithmetic, parity register, encoder and decoder: the published
// vectors, the byte-step rule against the fast register, and error patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_code.h"
#include "bch/bch_decoder.h"
#include "bch/gf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Spaces may separate the bytes or be left out, since each step skips blanks and then takes two
// characters. "01 de" gives 0x01 and 0xde. Text that std::stoi cannot read as hex throws, which
// ends the test that passed it.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size()) break;
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The check has to be EXPECT_NE because the ASSERT macros only work in functions that return void.
// An unknown id is therefore reported, but the null pointer still goes back to the caller.
const BchPoly* row(uint16_t id) {
    const BchPoly* p = bch_poly_by_id(id);
    EXPECT_NE(p, nullptr);
    return p;
}

Bytes encode(const Bytes& blob, const BchPoly* poly) {
    // The 0xAA fill makes a byte that the encoder leaves unwritten stand out. With zeros, a
    // skipped parity byte could pass for real output in the all-zero cases.
    Bytes out(bch_encoded_size(blob.size(), poly), 0xAA);
    int64_t written = bch_encode(blob.data(), blob.size(), poly, out.data());
    EXPECT_EQ(written, static_cast<int64_t>(out.size()));
    return out;
}

// Bit 0 is the top bit of byte 0, matching the order in which bits enter the register. For j = 12
// this is byte 1 with mask 0x80 >> 4 = 0x08. The caller keeps j below 8 * bytes.size().
void flip(Bytes& bytes, uint64_t j) { bytes[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8)); }

// count distinct bit positions below N, in the order rng draws them.
std::vector<uint64_t> distinct_positions(std::mt19937_64& rng, int count, uint64_t N) {
    std::vector<uint64_t> positions;
    // The loop ends only when enough different values have turned up, so count must not exceed N.
    // Callers that draw more than t positions cap the number first.
    while (static_cast<int>(positions.size()) < count) {
        uint64_t j = rng() % N;
        if (std::find(positions.begin(), positions.end(), j) == positions.end()) positions.push_back(j);
    }
    return positions;
}

// Literal byte-step remainder, the reference for the word-wise register.
Bytes reference_remainder(const Bytes& codeword, uint64_t c, const BchCode* code) {
    // Data bytes go in first, then the whole parity bytes, then the last P % 8 bits one at a time
    // from the top. The padding bits thus never reach the register. With P = 7 there are no whole
    // parity bytes and the single parity byte is fed as seven bits.
    const int pb = code->parity_bytes;
    const int P = code->parity_bits;
    Bytes reg(pb, 0);
    for (uint64_t i = 0; i < c; ++i) bch_feed_byte(reg.data(), codeword[i], code);
    for (int i = 0; i < P / 8; ++i) bch_feed_byte(reg.data(), codeword[c + i], code);
    for (int i = 0; i < P % 8; ++i) {
        bch_feed_bit(reg.data(), (codeword[c + P / 8] >> (7 - i)) & 1, code->gen_register, pb);
    }
    return reg;
}

Bytes remainder_of(const Bytes& codeword, uint64_t c, const BchPoly* poly) {
    const BchCode* code = bch_code_shared(poly);
    // The 0xFF fill means that a remainder of zero must have been written by bch_remainder and
    // cannot be left over from the allocation.
    Bytes rem(code->parity_bytes, 0xFF);
    bch_remainder(codeword.data(), c, codeword.data() + c, code, rem.data());
    return rem;
}

bool all_zero(const Bytes& b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// ---- field arithmetic ----

TEST(BchField, TablesFollowTheConstruction) {
    // The step of 5 visits m = 7, 12, 17 and 22, so both ends of the range and both values of the
    // wide flag are covered.
    for (int m = BCH_MIN_M; m <= BCH_MAX_M; m += 5) {
        const GfTables* gf = gf_tables_get(m);
        ASSERT_NE(gf, nullptr);
        EXPECT_EQ(gf->m, m);
        EXPECT_EQ(gf->n, (1u << m) - 1);
        EXPECT_EQ(gf->prim, BCH_PRIM_POLY[m - BCH_MIN_M]);
        EXPECT_EQ(gf->wide, m > 16 ? 1u : 0u);
        EXPECT_EQ(gf->exp[0], 1u);
        EXPECT_EQ(gf->exp[1], 2u);
        // The powers repeat after n steps, so alpha^n is 1 again. The table holds this extra entry
        // at index n, one past the largest logarithm.
        EXPECT_EQ(gf->exp[gf->n], 1u);
        // Zero has no logarithm. Its entry reads 0, the same as log[1], so code that multiplies
        // through the tables must test for a zero operand first.
        EXPECT_EQ(gf->log[0], 0u);
        EXPECT_EQ(gf->exp[m], gf->prim ^ (1u << m));  // alpha^m reduced by prim
        // The walk stops below n because exp[n] equals exp[0], whose logarithm is 0 and not n. A
        // stride of 997 samples the large fields without visiting each element.
        for (uint32_t i = 0; i < gf->n; i += 997) EXPECT_EQ(gf->log[gf->exp[i]], i);
    }
    EXPECT_EQ(gf_tables_get(6), nullptr);
    EXPECT_EQ(gf_tables_get(23), nullptr);
}

TEST(BchField, BothMultiplicationMethodsAgreeForEveryM) {
    std::mt19937 rng(7);
    for (int m = BCH_MIN_M; m <= BCH_MAX_M; ++m) {
        const GfTables* gf = gf_tables_get(m);
        ASSERT_NE(gf, nullptr);
        const uint32_t mask = (1u << m) - 1;
        for (int i = 0; i < 2000; ++i) {
            uint32_t a = rng() & mask;
            uint32_t b = rng() & mask;
            // Random operands in a large field are hardly ever zero, so each factor is forced to
            // zero 20 times per field. This exercises the case that has no logarithm.
            if (i % 100 == 0) a = 0;
            if (i % 100 == 1) b = 0;
            uint32_t by_tables = 0;
            // Multiplying powers of alpha adds their exponents, and the sum wraps at n because
            // alpha^n = 1. In GF(2^7), logs 100 and 50 add to 150, which wraps to 23. The zero
            // test above is needed because log[0] reads as 0.
            if (a != 0 && b != 0) by_tables = gf->exp[(uint64_t{gf->log[a]} + gf->log[b]) % gf->n];
            uint32_t by_shift = gf_mul_plain(a, b, gf->prim, m);
            ASSERT_EQ(by_tables, by_shift) << "m " << m << " a " << a << " b " << b;
            ASSERT_EQ(gf_mul(a, b, gf), by_shift) << "m " << m;
        }
    }
}

TEST(BchField, EachFieldIsBuiltOnceAndKept) {
    const GfTables* t13 = gf_tables_get(13);
    const GfTables* t14 = gf_tables_get(14);
    ASSERT_NE(t13, nullptr);
    ASSERT_NE(t14, nullptr);
    const uint32_t* exp13 = t13->exp;
    // The counter is read only after both fields exist, so any later increase means that a lookup
    // built something again.
    const uint64_t builds = gf_tables_build_count();
    for (int round = 0; round < 50; ++round) {  // alternating fields rebuild nothing
        ASSERT_EQ(gf_tables_get(round % 2 ? 13 : 14), round % 2 ? t13 : t14);
    }
    EXPECT_EQ(gf_tables_build_count(), builds);
    EXPECT_EQ(t13->m, 13);
    EXPECT_EQ(t14->m, 14);
    // Comparing the exp pointer as well as the struct pointer shows that the arrays stay in place.
    // Callers can hold on to them across lookups of other fields.
    EXPECT_EQ(t13->exp, exp13);
    EXPECT_EQ(t13->exp[13], BCH_PRIM_POLY[13 - BCH_MIN_M] ^ (1u << 13));
    EXPECT_EQ(t14->exp[14], BCH_PRIM_POLY[14 - BCH_MIN_M] ^ (1u << 14));
}

TEST(BchField, ConcurrentFirstUseBuildsEachFieldOnce) {
    // Threads ask for the same fields at once, in different orders; all must
    // see one set of complete tables per m.
    const uint64_t before = gf_tables_build_count();
    const int fields[] = {17, 18, 19, 20};
    std::vector<std::thread> threads;
    // The outer vector gets its full size before any thread starts and each thread writes only its
    // own row, so the writes need no lock.
    std::vector<std::array<const GfTables*, 4>> seen(8);
    for (int i = 0; i < 8; ++i) {
        // The index i is captured by value because the loop variable changes while the threads
        // run. The other names are captured by reference and outlive the threads, which are joined
        // below.
        threads.emplace_back([&, i] {
            for (int q = 0; q < 4; ++q) {
                // Each thread starts at a different field and goes round. Thread 0 asks for 17,
                // 18, 19, 20 and thread 1 for 18, 19, 20, 17, while threads 0 and 4 compete for
                // the same field from the start.
                int slot = (q + i) % 4;
                seen[i][slot] = gf_tables_get(fields[slot]);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int q = 0; q < 4; ++q) {
        const GfTables* gf = seen[0][q];
        ASSERT_NE(gf, nullptr);
        for (int i = 1; i < 8; ++i) EXPECT_EQ(seen[i][q], gf);
        EXPECT_EQ(gf->m, fields[q]);
        for (uint32_t e = 0; e < gf->n; e += 4099) EXPECT_EQ(gf->log[gf->exp[e]], e);
        EXPECT_EQ(gf->exp[gf->n], 1u);
    }
    // The bound is an upper limit because tests that ran earlier in the same process may already
    // have built these fields, which lowers the difference to as little as 0.
    EXPECT_LE(gf_tables_build_count() - before, 4u);  // 4 when run alone: one build per m
}

// ---- parity register ----

TEST(BchRegister, GenRegisterAndTableOfId1) {
    BchCodePtr code = bch_code_new(row(1));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->poly, row(1));
    EXPECT_EQ(code->parity_bits, 7);
    EXPECT_EQ(code->parity_bytes, 1);
    // The register is aligned to the top bit, so the 7 parity bits of 0xde are 1101111 and the
    // lowest bit is padding. They are the generator without its leading x^7 term.
    EXPECT_EQ(code->gen_register[0], 0xde);
    // Entry v is v(x) * x^7 reduced by the generator. For v = 1 that is x^7 itself, which gives
    // the generator register again. For v = 0x80 it is x^14, whose bits 0111101 give 0x7a once
    // aligned.
    EXPECT_EQ(code->remainder_table[0x01], 0xde);
    EXPECT_EQ(code->remainder_table[0x80], 0x7a);
    EXPECT_EQ(code->remainder_table[0x00], 0x00);
}

TEST(BchRegister, OnlyCatalogueRowsAreAccepted) {
    EXPECT_EQ(bch_code_new(nullptr), nullptr);
    BchPoly copy = *row(0x0b);
    BchCodePtr code = bch_code_new(&copy);
    ASSERT_NE(code, nullptr);
    // A row is matched by its contents, and the code object then points at the catalogue's own
    // row. It does not depend on the lifetime of the caller's copy.
    EXPECT_EQ(code->poly, row(0x0b));
    BchPoly bogus = copy;
    bogus.gen_offset = 1600;
    EXPECT_EQ(bch_code_new(&bogus), nullptr);
    uint8_t out[16];
    const uint8_t blob[3] = {'a', 'b', 'c'};
    EXPECT_EQ(bch_encode(blob, 3, &bogus, out), -1);
    // The length 13 is right for 3 data bytes and 10 parity bytes, so the altered row is the only
    // reason left for the refusal.
    EXPECT_EQ(bch_decode(out, 13, 3, &bogus, out, nullptr), -1);
}

TEST(BchRegister, ByteStepIsEightBitSteps) {
    for (const BchPoly& p : BCH_CATALOGUE) {
        const BchCode* code = bch_code_shared(&p);
        ASSERT_NE(code, nullptr);
        const int pb = code->parity_bytes;
        std::mt19937 rng(p.id);
        Bytes by_byte(pb), by_bit(pb);
        for (int i = 0; i < pb; ++i) by_byte[i] = by_bit[i] = static_cast<uint8_t>(rng());
        if (code->parity_bits % 8 != 0) {  // padding bits are 0 in a register
            // The mask keeps the P % 8 leading bits of the last byte. For P = 7 the shift is 1 and
            // the mask is 0xFE.
            uint8_t keep = static_cast<uint8_t>(0xFF << (8 - code->parity_bits % 8));
            by_byte[pb - 1] &= keep;
            by_bit[pb - 1] &= keep;
        }
        for (int step = 0; step < 20; ++step) {
            uint8_t v = static_cast<uint8_t>(rng());
            bch_feed_byte(by_byte.data(), v, code);
            // A byte enters with its top bit first. Feeding the bits in the other order would give
            // a different remainder.
            for (int b = 7; b >= 0; --b) bch_feed_bit(by_bit.data(), (v >> b) & 1, code->gen_register, pb);
            ASSERT_EQ(by_byte, by_bit) << "id " << p.id;
        }
    }
}

TEST(BchRegister, FastRemainderEqualsByteStepRule) {
    std::mt19937 rng(11);
    for (const BchPoly& p : BCH_CATALOGUE) {
        const BchCode* code = bch_code_shared(&p);
        ASSERT_NE(code, nullptr);
        uint64_t k = bch_data_bytes(&p);
        // Lengths 7, 8 and 9 sit on both sides of an eight-byte boundary, where a word-wise loop
        // hands over to its tail. The last two lengths are capped at k, so for id 1 they both
        // become 15.
        for (uint64_t c : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{8}, uint64_t{9}, uint64_t{13},
                           std::min<uint64_t>(k, 100 + rng() % 50), std::min<uint64_t>(k, 1000)}) {
            Bytes cw(c + code->parity_bytes);
            // The parity area is random too, including its padding bits. The remainders are
            // therefore mostly nonzero, and the two methods must also agree on ignoring the
            // padding.
            for (auto& b : cw) b = static_cast<uint8_t>(rng());
            ASSERT_EQ(remainder_of(cw, c, &p), reference_remainder(cw, c, code)) << "id " << p.id << " c " << c;
        }
    }
}

// ---- encoder ----

TEST(BchEncode, PublishedVectors) {
    EXPECT_EQ(encode(hex("01"), row(1)), hex("01 de"));
    EXPECT_EQ(encode(text("abc"), row(1)), hex("61 62 63 46"));
    EXPECT_EQ(encode(text("abc"), row(2)), hex("61 62 63 5f 24"));
    EXPECT_EQ(encode(text("abc"), row(3)), hex("61 62 63 92"));
    EXPECT_EQ(encode(text("abc"), row(0x0b)), hex("61 62 63 8f 0b 7a b1 8c 78 a1 6f 1f c5"));
    Bytes cw(4);
    // This entry point returns 0 on success, whereas bch_encode returns the number of bytes
    // written.
    ASSERT_EQ(bch_encode_codeword(reinterpret_cast<const uint8_t*>("abc"), 3, row(1), cw.data()), 0);
    EXPECT_EQ(cw, hex("61 62 63 46"));
}

TEST(BchEncode, EmptyBlobIsParityOnly) {
    // An empty blob still produces one codeword with no data bytes. Its parity is all zero because
    // no set bit ever enters the register.
    EXPECT_EQ(encode({}, row(1)), hex("00"));
    EXPECT_EQ(encode({}, row(0x0b)), Bytes(10, 0));
    EXPECT_EQ(encode({}, row(0x52)), Bytes(88, 0));
}

TEST(BchEncode, TwoCodewordsOfSixteenBytes) {
    Bytes out = encode(text("abcdefghijklmnop"), row(1));
    // With k = 15 the blob splits into 15 data bytes plus 1 parity byte, then 1 data byte plus 1
    // parity byte. In the expected bytes 0x96 is the first parity, 0x70 is the letter p and 0xf8
    // is its parity.
    ASSERT_EQ(out.size(), 18u);
    Bytes expected = text("abcdefghijklmno");
    expected.push_back(0x96);
    expected.push_back(0x70);
    expected.push_back(0xf8);
    EXPECT_EQ(out, expected);
}

TEST(BchEncode, LayoutOverEveryRow) {
    std::mt19937 rng(3);
    for (const BchPoly& p : BCH_CATALOGUE) {
        uint64_t k = bch_data_bytes(&p);
        uint64_t pb = bch_parity_bytes(&p);
        // A length of 2 * k + 5 gives two full codewords and a shorter last one, for example 15,
        // 15 and 5 data bytes when k is 15.
        uint64_t length = p.m <= 12 ? 2 * k + 5 : 300;  // several codewords where cheap
        Bytes blob(length);
        for (auto& b : blob) b = static_cast<uint8_t>(rng());
        Bytes out = encode(blob, &p);
        // Two offsets run side by side: off moves through the blob by k, while in moves through
        // the coded bytes by c + pb. They drift apart by one parity block per codeword.
        uint64_t in = 0;
        for (uint64_t off = 0; off < length; off += k) {
            uint64_t c = std::min(k, length - off);
            Bytes cw(out.begin() + in, out.begin() + in + c + pb);
            ASSERT_TRUE(std::equal(blob.begin() + off, blob.begin() + off + c, cw.begin())) << p.id;
            // Parity is chosen so that the whole codeword is a multiple of the generator, which is
            // why a zero remainder marks an undamaged codeword.
            ASSERT_TRUE(all_zero(remainder_of(cw, c, &p))) << p.id;
            if (p.parity_bits % 8 != 0) {
                EXPECT_EQ(cw.back() & (0xFF >> (p.parity_bits % 8)), 0) << "padding bits, id " << p.id;
            }
            in += c + pb;
        }
        EXPECT_EQ(in, out.size());
    }
}

TEST(BchEncode, RemainderSeesEveryCodewordBitButNoPadding) {
    for (uint16_t id : {1, 2, 0x0b, 0x16}) {
        const BchPoly* p = row(id);
        Bytes cw = encode(text("hello"), p);
        // N counts data and parity bits without padding. Five bytes under id 1 give 47 bits in a
        // 48-bit buffer, so bit 47 is the only padding bit.
        const uint64_t N = 8 * 5 + p->parity_bits;
        for (uint64_t j = 0; j < N; ++j) {
            Bytes bad = cw;
            flip(bad, j);
            ASSERT_FALSE(all_zero(remainder_of(bad, 5, p))) << id << " bit " << j;
        }
        for (uint64_t j = N; j < 8 * cw.size(); ++j) {
            Bytes pad = cw;
            flip(pad, j);
            ASSERT_TRUE(all_zero(remainder_of(pad, 5, p))) << id << " padding bit " << j;
        }
    }
}

// ---- decoder vectors ----

int decode(const Bytes& coded, uint64_t blob_length, const BchPoly* p, Bytes& out, int32_t& count) {
    out.assign(blob_length, 0xEE);
    // The odd starting values tell the outcomes apart: a count of 0 or a changed output byte can
    // only come from the decoder.
    count = -5;
    return bch_decode(coded.data(), coded.size(), blob_length, p, out.data(), &count);
}

TEST(BchDecode, SingleErrorExamplesOfId1) {
    Bytes out;
    int32_t count;
    ASSERT_EQ(decode(hex("e1 62 63 46"), 3, row(1), out, count), 0);
    EXPECT_EQ(out, text("abc"));
    EXPECT_EQ(count, 1);
    // 0xa1 differs from 0x61 in bits 0 and 1, one error more than id 1 corrects. The remainder of
    // this pair matches no single flip within the 31 bits of this short codeword, so the decoder
    // reports failure.
    EXPECT_EQ(decode(hex("a1 62 63 46"), 3, row(1), out, count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out, Bytes(3, 0xEE));  // nothing written on failure
    // The last bit of 0x47 is bit 31, which is padding because the codeword has 24 + 7 = 31 bits.
    // It is ignored and does not add to the count.
    ASSERT_EQ(decode(hex("61 62 63 47"), 3, row(1), out, count), 0);
    EXPECT_EQ(out, text("abc"));
    EXPECT_EQ(count, 0);
    ASSERT_EQ(decode(hex("61 62 63 46"), 3, row(1), out, count), 0);
    EXPECT_EQ(count, 0);
    // The count pointer is optional. The temporary buffer lives until the end of the full
    // expression, so its data pointer stays valid during the call.
    EXPECT_EQ(bch_decode(hex("e1 62 63 46").data(), 4, 3, row(1), out.data(), nullptr), 0);
}

TEST(BchDecode, CodewordEntryPoint) {
    Bytes cw = hex("e1 62 63 46");
    Bytes out(3, 0);
    int32_t count = -1;
    ASSERT_EQ(bch_decode_codeword(cw.data(), 4, 3, row(1), out.data(), &count), 0);
    EXPECT_EQ(out, text("abc"));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(cw, hex("e1 62 63 46"));  // input never modified
    EXPECT_EQ(bch_decode_codeword(cw.data(), 5, 3, row(1), out.data(), &count), -1);
    EXPECT_EQ(bch_decode_codeword(cw.data(), 3, 3, row(1), out.data(), &count), -1);
    // The total of 17 agrees with 16 data bytes and 1 parity byte, so the length check passes and
    // only the limit k can refuse the call.
    Bytes big(16 + 1, 0);  // 16 data bytes exceed k = 15
    EXPECT_EQ(bch_decode_codeword(big.data(), big.size(), 16, row(1), out.data(), &count), -1);
}

TEST(BchDecode, SizeMustMatchExactly) {
    const BchPoly* p = row(0x0b);
    Bytes blob = text("some bytes to protect, more than one codeword? no, but enough");
    Bytes coded = encode(blob, p);
    Bytes out;
    int32_t count;
    ASSERT_EQ(decode(coded, blob.size(), p, out, count), 0);
    EXPECT_EQ(out, blob);
    Bytes longer = coded;
    longer.push_back(0);
    EXPECT_EQ(decode(longer, blob.size(), p, out, count), -1);
    Bytes shorter(coded.begin(), coded.end() - 1);
    EXPECT_EQ(decode(shorter, blob.size(), p, out, count), -1);
    // Here the coded bytes are intact and only the claimed blob length is off by one. The decoder
    // compares the coded size with the one that follows from the blob length.
    EXPECT_EQ(decode(coded, blob.size() + 1, p, out, count), -1);
    EXPECT_EQ(decode(coded, blob.size() - 1, p, out, count), -1);
}

TEST(BchDecode, EmptyBlob) {
    const BchPoly* p = row(0x0b);
    Bytes coded(10, 0);
    Bytes out;
    int32_t count;
    EXPECT_EQ(decode(coded, 0, p, out, count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(decode(Bytes(9, 0), 0, p, out, count), -1);
    EXPECT_EQ(decode(Bytes(11, 0), 0, p, out, count), -1);
    // Eight flips are the most that this code corrects. They span the 80 parity bits from the
    // first, 0, to the last, 79, and the extra flip at 40 below makes nine.
    for (uint64_t j : {0, 9, 17, 33, 50, 62, 70, 79}) flip(coded, j);
    ASSERT_EQ(decode(coded, 0, p, out, count), 0);
    EXPECT_EQ(count, 8);
    flip(coded, 40);
    EXPECT_EQ(decode(coded, 0, p, out, count), -1);
}

TEST(BchDecode, TwoCodewordsAndPartialOutput) {
    const BchPoly* p = row(1);
    Bytes coded = encode(text("abcdefghijklmnop"), p);
    Bytes out;
    int32_t count;
    Bytes one_each = coded;
    flip(one_each, 12);
    // The second codeword starts at byte 16, after 15 data bytes and 1 parity byte, so this flips
    // bit 3 of the letter p. Each codeword has one error and the reported count is their sum.
    flip(one_each, 8 * 16 + 3);
    ASSERT_EQ(decode(one_each, 16, p, out, count), 0);
    EXPECT_EQ(out, text("abcdefghijklmnop"));
    EXPECT_EQ(count, 2);

    Bytes second_fails = coded;
    flip(second_fails, 30);
    // Two flips in the second codeword exceed its limit of one, while the flip at bit 30 leaves
    // the first one correctable. The first 15 bytes are already written when the failure shows,
    // yet the count goes back to 0.
    flip(second_fails, 8 * 16 + 2);
    flip(second_fails, 8 * 16 + 5);
    EXPECT_EQ(decode(second_fails, 16, p, out, count), -1);
    EXPECT_EQ(count, 0);
    Bytes expected = text("abcdefghijklmno");
    expected.push_back(0xEE);  // untouched
    EXPECT_EQ(out, expected);
}

TEST(BchDecode, CleanDecodeNeverBuildsFieldTables) {
    const BchPoly* p = row(0x50);
    Bytes blob(700000);
    std::mt19937 rng(5);
    for (auto& b : blob) b = static_cast<uint8_t>(rng());
    Bytes coded = encode(blob, p);
    uint64_t builds = gf_tables_build_count();  // run alone, m = 22 is not built yet
    Bytes out;
    int32_t count;
    ASSERT_EQ(decode(coded, blob.size(), p, out, count), 0);
    EXPECT_EQ(out, blob);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(gf_tables_build_count(), builds);
}

// ---- stages ----

TEST(BchStages, EvalBitsIsHorner) {
    // 1011 at alpha in GF(2^7): alpha^3 + alpha + 1.
    const uint32_t prim = BCH_PRIM_POLY[0];
    const uint8_t bits[1] = {0xB0};
    // Horner's rule doubles the running value and adds the next bit, top bit first: 1, then 2,
    // then 4 + 1 = 5, then 10 + 1 = 11, which is 0x0B. No reduction is needed as the value stays
    // below 128.
    EXPECT_EQ(bch_eval_bits(bits, 4, 2, prim, 7), 0x0Bu);
    EXPECT_EQ(bch_eval_bits(bits, 0, 2, prim, 7), 0u);
    EXPECT_EQ(bch_eval_bits(bits, -3, 2, prim, 7), 0u);
    EXPECT_EQ(bch_eval_bits(bits, 1, 5, prim, 7), 1u);
}

TEST(BchStages, BerlekampMasseyFindsTheLocator) {
    // Errors at locators alpha^5 and alpha^40 in GF(2^10), t = 2.
    const int m = 10;
    const GfTables* gf = gf_tables_get(m);
    ASSERT_NE(gf, nullptr);
    uint32_t s[4];
    // Entry i - 1 holds the syndrome S_i, the sum of the i-th powers of both locators. For i = 4
    // the exponents are 20 and 160. Correcting t errors takes 2t such values.
    for (int i = 1; i <= 4; ++i) s[i - 1] = gf->exp[(5 * i) % gf->n] ^ gf->exp[(40 * i) % gf->n];
    // The locator has one coefficient more than its degree, so 33 entries serve up to 32 errors.
    // The syndrome arrays of 64 below follow the same limit of 2 * 32.
    uint32_t lambda[33];
    ASSERT_EQ(bch_berlekamp_massey(s, 2, gf->prim, m, lambda), 2);
    // Lambda(x) = (1 + alpha^5 x)(1 + alpha^40 x)
    EXPECT_EQ(lambda[0], 1u);
    EXPECT_EQ(lambda[1], gf->exp[5] ^ gf->exp[40]);
    EXPECT_EQ(lambda[2], gf->exp[45]);
    uint32_t zero_s[4] = {0, 0, 0, 0};
    // Syndromes that are all zero, or a limit of t = 0, leave the locator at the constant 1 with
    // degree 0.
    EXPECT_EQ(bch_berlekamp_massey(zero_s, 2, gf->prim, m, lambda), 0);
    EXPECT_EQ(bch_berlekamp_massey(s, 0, gf->prim, m, lambda), 0);
    EXPECT_EQ(lambda[0], 1u);
}

TEST(BchStages, SyndromesFollowTheRemainderFormula) {
    std::mt19937 rng(21);
    for (uint16_t id : {0x01, 0x02, 0x0b, 0x16, 0x2e, 0x50, 0x52}) {
        const BchPoly* p = row(id);
        const GfTables* gf = gf_tables_get(p->m);
        ASSERT_NE(gf, nullptr);
        const int P = static_cast<int>(p->parity_bits);
        const int pb = (P + 7) / 8;
        for (int round = 0; round < 4; ++round) {
            Bytes rem(pb);
            // Any register content will do, not just one left by a real codeword, because the
            // formula is linear in the register bits.
            for (auto& b : rem) b = static_cast<uint8_t>(rng());
            if (P % 8 != 0) rem[pb - 1] &= static_cast<uint8_t>(0xFF << (8 - P % 8));
            uint32_t fast[64];
            bch_syndromes(rem.data(), P, p->t, gf, fast);
            for (int i = 1; i <= 2 * p->t; ++i) {
                // e = rem(alpha^(i mod n)); S_i = e * alpha^(-iP)
                uint32_t e = bch_eval_bits(rem.data(), P, gf->exp[i % gf->n], gf->prim, gf->m);
                // The register holds the received polynomial times x^P, reduced by the generator.
                // Its value at alpha^i is thus too large by alpha^(iP), and the factor divides
                // that out. For id 1 and i = 1 the shift is 7 and the factor is exp[127 - 7] =
                // exp[120].
                uint64_t shift = (static_cast<uint64_t>(i) * P) % gf->n;
                uint32_t factor = shift == 0 ? 1 : gf->exp[gf->n - shift];
                ASSERT_EQ(fast[i - 1], gf_mul_plain(e, factor, gf->prim, gf->m)) << "id " << id << " S" << i;
            }
        }
    }
}

TEST(BchStages, BerlekampMasseyGivesTheProductOfLocators) {
    std::mt19937 rng(22);
    for (uint16_t id : {0x02, 0x0b, 0x16, 0x2e, 0x50, 0x52}) {
        const BchPoly* p = row(id);
        const int m = p->m;
        const uint32_t prim = BCH_PRIM_POLY[m - BCH_MIN_M];
        for (int round = 0; round < 3; ++round) {
            int errors = 1 + static_cast<int>(rng() % p->t);
            std::vector<uint32_t> locators;  // alpha^e for distinct error degrees e
            std::vector<uint32_t> degrees;
            while (static_cast<int>(degrees.size()) < errors) {
                uint32_t e = rng() % 5000;
                if (std::find(degrees.begin(), degrees.end(), e) != degrees.end()) continue;
                degrees.push_back(e);
                uint32_t x = 1;
                // The locator comes from e repeated multiplications by alpha, so this test needs
                // no field tables and checks the solver by a separate route.
                for (uint32_t k = 0; k < e; ++k) x = gf_mul_alpha(x, prim, m);
                locators.push_back(x);
            }
            uint32_t s[64];
            for (int i = 1; i <= 2 * p->t; ++i) {
                uint32_t sum = 0;
                for (uint32_t x : locators) {
                    uint32_t v = 1;
                    for (int k = 0; k < i; ++k) v = gf_mul_plain(v, x, prim, m);
                    sum ^= v;
                }
                s[i - 1] = sum;
            }
            std::vector<uint32_t> expected{1};  // prod (1 + X x)
            for (uint32_t x : locators) {
                // Multiplying by (1 + X x) keeps each coefficient in its place and adds X times it
                // one place higher. Locators X and Y turn {1} into {1, X} and then {1, X + Y, X *
                // Y}.
                std::vector<uint32_t> next(expected.size() + 1, 0);
                for (size_t k = 0; k < expected.size(); ++k) {
                    next[k] ^= expected[k];
                    next[k + 1] ^= gf_mul_plain(expected[k], x, prim, m);
                }
                expected = next;
            }
            uint32_t lambda[33];
            ASSERT_EQ(bch_berlekamp_massey(s, p->t, prim, m, lambda), errors) << "id " << id;
            for (int k = 0; k <= errors; ++k) EXPECT_EQ(lambda[k], expected[k]) << "id " << id << " k " << k;
        }
    }
}

TEST(BchStages, FindErrorPositions) {
    const BchPoly* p = row(0x0b);
    Bytes cw = encode(text("abcdefgh"), p);
    uint64_t positions[32];
    EXPECT_EQ(bch_find_error_positions(cw.data(), cw.size(), 8, p, positions), 0);
    // The codeword has 18 bytes, or 144 bits. The flips include its first and last bits, 0 and
    // 143, and the pair 63 and 64 on either side of the border between data and parity.
    const uint64_t flips[8] = {0, 3, 17, 40, 63, 64, 100, 143};
    for (uint64_t j : flips) flip(cw, j);
    ASSERT_EQ(bch_find_error_positions(cw.data(), cw.size(), 8, p, positions), 8);
    // The list is ascending here and positions come back in ascending order, so they can be
    // compared one by one without sorting.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(positions[i], flips[i]);
    EXPECT_EQ(bch_find_error_positions(cw.data(), cw.size() - 1, 8, p, positions), -1);
}

// ---- property: up to t errors anywhere ----

struct PropertyCase {
    uint16_t id;
    uint64_t max_data;  // data bytes of the random codewords, at most
    int rounds;
};

// Each PropertyCase runs both tests below. The decoder must restore patterns of up to t errors
// exactly, and for larger ones it must either fail or return a true codeword nearby.
class BchProperty : public testing::TestWithParam<PropertyCase> {};

TEST_P(BchProperty, UpToTErrorsAreCorrectedAndLocated) {
    const PropertyCase pc = GetParam();
    const BchPoly* p = row(pc.id);
    const int t = p->t;
    const uint64_t k = bch_data_bytes(p);
    const uint64_t pb = bch_parity_bytes(p);
    // The seed depends only on the id, so a failing round comes up again with the same data and
    // the same flips.
    std::mt19937_64 rng(pc.id * 1000003u);
    for (int round = 0; round < pc.rounds; ++round) {
        uint64_t c = rng() % (std::min(k, pc.max_data) + 1);
        // Round 0 forces the largest data size and round 1 forces exactly t errors, so both limits
        // are tested whatever the generator draws. Other rounds may also pick c = 0, a codeword of
        // parity alone.
        if (round == 0) c = std::min(k, pc.max_data);
        Bytes data(c);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        Bytes cw(c + pb);
        ASSERT_EQ(bch_encode_codeword(data.data(), c, p, cw.data()), 0);
        const uint64_t N = 8 * c + p->parity_bits;
        int errors = static_cast<int>(rng() % (t + 1));
        if (round == 1) errors = t;
        std::vector<uint64_t> flips = distinct_positions(rng, errors, N);
        Bytes bad = cw;
        for (uint64_t j : flips) flip(bad, j);
        // Padding bits are no part of the codeword.
        for (uint64_t j = N; j < 8 * bad.size(); ++j) {
            if (rng() % 2) flip(bad, j);
        }
        // The spare byte gives out.data() a usable address even when c is 0, as an empty vector
        // may return a null pointer.
        Bytes out(c + 1, 0);
        int32_t count = -1;
        ASSERT_EQ(bch_decode_codeword(bad.data(), bad.size(), c, p, out.data(), &count), 0)
            << "id " << pc.id << " round " << round << " errors " << errors;
        // Only flips below N count as errors, so the random padding flips must not show up here.
        EXPECT_EQ(count, errors);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        uint64_t positions[32];
        // The flips were drawn in random order and must be sorted to line up with the ascending
        // positions from the decoder.
        std::sort(flips.begin(), flips.end());
        int found = bch_find_error_positions(bad.data(), bad.size(), c, p, positions);
        ASSERT_EQ(found, errors);
        for (int i = 0; i < found; ++i) EXPECT_EQ(positions[i], flips[i]);
    }
}

TEST_P(BchProperty, BeyondTErrorsFailOrLandOnACodeword) {
    const PropertyCase pc = GetParam();
    const BchPoly* p = row(pc.id);
    const int t = p->t;
    const uint64_t k = bch_data_bytes(p);
    const uint64_t pb = bch_parity_bytes(p);
    std::mt19937_64 rng(pc.id * 7919u + 1);
    int failed = 0, miscorrected = 0;
    for (int round = 0; round < pc.rounds; ++round) {
        uint64_t c = 1 + rng() % std::min(k, pc.max_data);
        Bytes data(c);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        Bytes cw(c + pb);
        ASSERT_EQ(bch_encode_codeword(data.data(), c, p, cw.data()), 0);
        const uint64_t N = 8 * c + p->parity_bits;
        // The number of errors runs from t + 1 to 2t + 2, which is 2 to 4 when t is 1.
        int errors = t + 1 + static_cast<int>(rng() % (t + 2));
        // Without this cap distinct_positions would search forever for more positions than a short
        // codeword has.
        if (static_cast<uint64_t>(errors) > N) errors = static_cast<int>(N);
        std::vector<uint64_t> flips = distinct_positions(rng, errors, N);
        Bytes bad = cw;
        for (uint64_t j : flips) flip(bad, j);
        Bytes out(c, 0);
        int32_t count = -1;
        if (bch_decode_codeword(bad.data(), bad.size(), c, p, out.data(), &count) != 0) {
            ++failed;
            continue;
        }
        // Success claims a codeword within t bits of what was received.
        ++miscorrected;
        // Encoding the returned data again rebuilds the codeword that the decoder settled on. Its
        // distance from the received bits, with padding left out, must equal the reported count.
        Bytes recoded(c + pb);
        ASSERT_EQ(bch_encode_codeword(out.data(), c, p, recoded.data()), 0);
        int distance = 0;
        for (uint64_t j = 0; j < N; ++j) {
            distance += ((recoded[j / 8] ^ bad[j / 8]) >> (7 - j % 8)) & 1;
        }
        // Count 0 means the damage itself formed another codeword. Either way
        // the result cannot be the sent codeword, which lies beyond t bits.
        EXPECT_EQ(distance, count);
        EXPECT_LE(count, t);
        // The sent codeword differs from the received bits in more than t places, and the result
        // in at most t, so they are different codewords. Parity follows from the data, so the data
        // must differ too.
        EXPECT_NE(out, data);
    }
    EXPECT_GT(failed, 0);
    // How many patterns land on another codeword depends on the code and the draws, so the number
    // is recorded and not checked.
    RecordProperty("miscorrected", miscorrected);
    std::printf("id %04x: %d beyond-t patterns failed, %d landed on another codeword\n", pc.id, failed,
                miscorrected);
}

// The second value caps the data size and the third sets the rounds. Both shrink for the costlier
// codes, down to 64 bytes and 6 rounds for id 0x52, to limit the running time.
INSTANTIATE_TEST_SUITE_P(Codes, BchProperty,
                         testing::Values(PropertyCase{0x01, 15, 300}, PropertyCase{0x02, 14, 300},
                                         PropertyCase{0x07, 59, 200}, PropertyCase{0x0b, 117, 200},
                                         PropertyCase{0x10, 233, 100}, PropertyCase{0x16, 463, 60},
                                         PropertyCase{0x2c, 2000, 40}, PropertyCase{0x2e, 600, 20},
                                         PropertyCase{0x50, 96, 20}, PropertyCase{0x52, 64, 6}),
                         [](const testing::TestParamInfo<PropertyCase>& info) {
                             char name[16];
                             // GoogleTest wants unique names made of letters, digits and
                             // underscores. A 16-bit id prints as four hex digits, so id0001 and
                             // its terminator fit easily in 16 bytes.
                             std::snprintf(name, sizeof name, "id%04x", info.param.id);
                             return std::string(name);
                         });

// ---- blob level ----

TEST(BchBlob, RoundTripWithErrorsInManyCodewords) {
    for (uint16_t id : {0x01, 0x0b, 0x14}) {
        const BchPoly* p = row(id);
        const uint64_t k = bch_data_bytes(p);
        const uint64_t pb = bch_parity_bytes(p);
        std::mt19937_64 rng(id);
        // This length gives five full codewords and a last one with 3 data bytes. For id 1 that is
        // 5 * 15 + 3 = 78 bytes.
        Bytes blob(5 * k + 3);
        for (auto& b : blob) b = static_cast<uint8_t>(rng());
        Bytes coded = encode(blob, p);
        int expected = 0;
        uint64_t in = 0;
        for (uint64_t off = 0; off < blob.size(); off += k) {
            uint64_t c = std::min(k, blob.size() - off);
            uint64_t N = 8 * c + p->parity_bits;
            // The limit t applies to each codeword separately, so the blob as a whole can carry up
            // to six times t errors and still decode.
            int errors = static_cast<int>(rng() % (p->t + 1));
            std::vector<uint64_t> flips = distinct_positions(rng, errors, N);
            // Positions are drawn relative to their codeword, so the bit offset 8 * in moves them
            // to the right place in the coded blob.
            for (uint64_t j : flips) flip(coded, 8 * in + j);
            expected += errors;
            in += c + pb;
        }
        Bytes out;
        int32_t count;
        ASSERT_EQ(decode(coded, blob.size(), p, out, count), 0) << id;
        EXPECT_EQ(out, blob);
        EXPECT_EQ(count, expected);
    }
}

}  // namespace
