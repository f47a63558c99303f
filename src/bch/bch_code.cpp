/*
 * Computes remainders modulo a code's generator polynomial with table lookups, up to sixteen input
 * bytes per step. bch_code_new first fills the byte table bit by bit, then derives the wider slice
 * tables from it; bch_code_shared publishes one finished, read-only result per catalogue row for
 * all threads. bch_parity and bch_remainder start from a zero word register, run their input
 * through feed, which picks the feed_words instance for the register's width, and turn the words
 * back into the left-aligned byte register. The bit step serves the table build and the parity
 * bits that do not fill a byte.
 */
#include "bch/bch_code.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {

// Earlier bytes hold higher powers of x, so the first byte must become the top of the word; the
// swap does that on a little-endian host. The memcpy allows any alignment of p.
uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Tables: SLICES tables of 256 entries of W words; table b holds
// v * x^(P + 8 * (SLICES - 1 - b)) mod g, so the last one is the byte table.
constexpr int SLICES = 16;

// register <- register * x^8 + v * x^P, words form.
template <int W>
inline void word_byte_step(uint64_t* reg, uint8_t v, const uint64_t* table) {
    // The byte leaving at the top and the incoming byte both stand at x^P and above, so their XOR
    // selects one entry that reduces both.
    const uint64_t* e = table + static_cast<size_t>(v ^ static_cast<uint8_t>(reg[0] >> 56)) * W;
#pragma GCC unroll 16
    // Going up through w reads reg[w + 1] before it is overwritten.
    for (int w = 0; w < W - 1; ++w) reg[w] = ((reg[w] << 8) | (reg[w + 1] >> 56)) ^ e[w];
    reg[W - 1] = (reg[W - 1] << 8) ^ e[W - 1];
}

// XOR of one table entry per byte of x into reg; tables[0] takes x's top byte.
template <int W>
inline void add_slices(uint64_t* reg, uint64_t x, const uint64_t* tables) {
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
        // Byte b is followed by 7 - b more bytes of x, and table b already contains the
        // multiplication by x^8 for each of them.
        const uint64_t* e = tables + (static_cast<size_t>(b) * 256 + ((x >> (56 - 8 * b)) & 0xff)) * W;
#pragma GCC unroll 16
        for (int w = 0; w < W; ++w) reg[w] ^= e[w];
    }
}

// Feeds len bytes into the words register, sixteen at a time. With X the
// next 128 input bits XOR the register's top 128 bits (the whole register,
// zero-extended, when P < 128), register * x^128 + D * x^P is the register
// shifted by two words plus X * x^P mod g: one table entry per byte of X.
template <int W>
void feed_words(const uint64_t* tables, uint64_t* state, const uint8_t* p, uint64_t len) {
    uint64_t reg[W];
#pragma GCC unroll 16
    for (int w = 0; w < W; ++w) reg[w] = state[w];
    const size_t table_words = static_cast<size_t>(256) * W;
    // The clamped indices below only keep the never-taken branches in bounds
    // for small W.
    while (len >= 16) {
        uint64_t x0 = load_be64(p) ^ reg[0];
        // A one-word register has no second word to mix in, so the second half of the block is
        // then used as it is.
        uint64_t x1 = load_be64(p + 8) ^ (W > 1 ? reg[W > 1 ? 1 : 0] : 0);
#pragma GCC unroll 16
        // x0 and x1 must be taken before this shift, which drops the two top words they were mixed
        // with. Ascending w reads each source word before it is replaced.
        for (int w = 0; w < W; ++w) reg[w] = w + 2 < W ? reg[w + 2 < W ? w + 2 : 0] : 0;
        add_slices<W>(reg, x0, tables);
        // The second word has eight fewer bytes after it than the first, hence tables 8 to 15 here
        // and 0 to 7 above.
        add_slices<W>(reg, x1, tables + 8 * table_words);
        p += 16;
        len -= 16;
    }
    // Fewer than sixteen bytes remain, so this runs at most once and leaves up to seven for the
    // byte loop. For example, 29 bytes are one block of 16, one of 8 and 5 single bytes.
    if (len >= 8) {
        uint64_t x = load_be64(p) ^ reg[0];
#pragma GCC unroll 16
        for (int w = 0; w < W; ++w) reg[w] = w + 1 < W ? reg[w + 1 < W ? w + 1 : 0] : 0;
        add_slices<W>(reg, x, tables + 8 * table_words);
        p += 8;
        len -= 8;
    }
    const uint64_t* byte_table = tables + (SLICES - 1) * table_words;
    for (; len != 0; --len) word_byte_step<W>(reg, *p++, byte_table);
#pragma GCC unroll 16
    for (int w = 0; w < W; ++w) state[w] = reg[w];
}

using FeedFn = void (*)(const uint64_t*, uint64_t*, const uint8_t*, uint64_t);

// Indexed by the word count. The largest P is 22 * 32 = 704 bits, which is 11 words or 88 bytes;
// this also bounds the state[11] and 96-byte buffers. No row has zero words, so slot 0 is not
// reached.
constexpr FeedFn FEEDERS[12] = {
    nullptr,         feed_words<1>, feed_words<2>, feed_words<3>,  feed_words<4>,  feed_words<5>,
    feed_words<6>,   feed_words<7>, feed_words<8>, feed_words<9>,  feed_words<10>, feed_words<11>,
};

void feed(const BchCode* code, uint64_t* state, const uint8_t* p, uint64_t len) {
    FEEDERS[code->words](code->slice_table, state, p, len);
}

void words_to_bytes(const uint64_t* state, int pb, uint8_t* out) {
    // Byte 0 is the top byte of word 0; byte 9, for example, is word 1 shifted right by 48.
    for (int i = 0; i < pb; ++i) out[i] = static_cast<uint8_t>(state[i / 8] >> (56 - 8 * (i % 8)));
}

void build_slice_tables(BchCode* code) {
    const int W = code->words;
    const int pb = code->parity_bytes;
    const size_t table_words = static_cast<size_t>(256) * W;
    uint64_t* byte_table = code->slice_table + (SLICES - 1) * table_words;
    for (int v = 0; v < 256; ++v) {
        uint64_t* e = byte_table + static_cast<size_t>(v) * W;
        for (int i = 0; i < pb; ++i) {
            // The OR relies on bch_code_new having allocated the table zeroed.
            e[i / 8] |= static_cast<uint64_t>(code->remainder_table[v * pb + i]) << (56 - 8 * (i % 8));
        }
    }
    // Table b is table b + 1 fed one more zero byte.
    uint64_t reg[11];
    // Runs downwards because each table is made from the one after it: table 14 holds v * x^(P +
    // 8), and table 0 ends at v * x^(P + 120).
    for (int b = SLICES - 2; b >= 0; --b) {
        uint64_t* dst = code->slice_table + b * table_words;
        const uint64_t* src = dst + table_words;
        for (int v = 0; v < 256; ++v) {
            for (int w = 0; w < W; ++w) reg[w] = src[v * W + w];
            // This is word_byte_step with a zero input byte, written out because W is known only
            // at run time here.
            const uint64_t* e = byte_table + static_cast<size_t>(reg[0] >> 56) * W;
            for (int w = 0; w < W - 1; ++w) reg[w] = ((reg[w] << 8) | (reg[w + 1] >> 56)) ^ e[w];
            reg[W - 1] = (reg[W - 1] << 8) ^ e[W - 1];
            for (int w = 0; w < W; ++w) dst[v * W + w] = reg[w];
        }
    }
}

// One slot per catalogue row, null until its first use. A filled slot is not replaced or freed, so
// pointers taken from it stay valid.
std::atomic<BchCode*> shared_codes[BCH_CATALOGUE_SIZE];

}  // namespace

const BchPoly* bch_catalogue_row(const BchPoly* p) {
    if (p == nullptr) return nullptr;
    if (p >= BCH_CATALOGUE && p < BCH_CATALOGUE + BCH_CATALOGUE_SIZE) return p;
    const BchPoly* row = bch_poly_by_id(p->id);
    // A copy must agree in every field, since the sizes and the generator offset steer table
    // building. The result is the catalogue's own row, which lets bch_code_shared use its position
    // as the slot index.
    if (row == nullptr || row->m != p->m || row->t != p->t || row->parity_bits != p->parity_bits ||
        row->n != p->n || row->gen_bytes != p->gen_bytes || row->gen_offset != p->gen_offset) {
        return nullptr;
    }
    return row;
}

BchCodePtr bch_code_new(const BchPoly* poly) {
    const BchPoly* row = bch_catalogue_row(poly);
    if (row == nullptr) return nullptr;
    BchCodePtr code(new (std::nothrow) BchCode{});
    if (code == nullptr) return nullptr;
    code->poly = row;
    code->parity_bits = static_cast<int32_t>(row->parity_bits);
    code->parity_bytes = static_cast<int32_t>((row->parity_bits + 7) / 8);
    code->words = static_cast<int32_t>((row->parity_bits + 63) / 64);
    const int P = code->parity_bits;
    const int pb = code->parity_bytes;
    code->remainder_table = new (std::nothrow) uint8_t[static_cast<size_t>(256) * pb]();
    code->slice_table = new (std::nothrow) uint64_t[static_cast<size_t>(SLICES) * 256 * code->words]();
    // Returning here lets the smart pointer free whichever of the two tables was obtained.
    if (code->remainder_table == nullptr || code->slice_table == nullptr) return nullptr;
    const uint8_t* slice = BCH_GENERATORS + row->gen_offset;
    for (int i = 0; i < P; ++i) {
        if ((slice[i / 8] >> (i % 8)) & 1) {
            // The stored generator has x^0 in the lowest bit, while the register has x^(P-1) in
            // the highest, so the order is reversed. With P = 7, i = 0 goes to p = 6, mask 0x02,
            // and the lowest bit stays padding. The loop stops before x^P, which the register
            // leaves implicit.
            int p = P - 1 - i;
            code->gen_register[p / 8] |= static_cast<uint8_t>(0x80 >> (p % 8));
        }
    }
    for (int v = 0; v < 256; ++v) {
        uint8_t* reg = code->remainder_table + v * pb;
        for (int bit = 7; bit >= 0; --bit) bch_feed_bit(reg, (v >> bit) & 1, code->gen_register, pb);
    }
    build_slice_tables(code.get());
    return code;
}

// Also runs on a half-built code: delete[] of a null table does nothing.
void BchCodeDeleter::operator()(BchCode* code) const noexcept {
    delete[] code->remainder_table;
    delete[] code->slice_table;
    delete code;
}

const BchCode* bch_code_shared(const BchPoly* poly) {
    const BchPoly* row = bch_catalogue_row(poly);
    if (row == nullptr) return nullptr;
    std::atomic<BchCode*>& slot = shared_codes[row - BCH_CATALOGUE];
    // The acquire pairs with the release in the exchange below, so a thread that sees the pointer
    // also sees the filled tables.
    BchCode* code = slot.load(std::memory_order_acquire);
    if (code != nullptr) return code;
    BchCodePtr fresh = bch_code_new(row);
    if (fresh == nullptr) return nullptr;
    // code is null here, the value the exchange expects; on failure it receives the pointer
    // already installed, which is then returned.
    if (!slot.compare_exchange_strong(code, fresh.get(), std::memory_order_acq_rel))
        return code;  // another thread installed one first; ours goes
    return fresh.release();  // kept by the slot for the life of the process
}

void bch_feed_bit(uint8_t* reg, int bit, const uint8_t* gen_register, int pb) {
    int out = reg[0] >> 7;
    for (int i = 0; i < pb - 1; ++i) reg[i] = static_cast<uint8_t>((reg[i] << 1) | (reg[i + 1] >> 7));
    reg[pb - 1] = static_cast<uint8_t>(reg[pb - 1] << 1);
    // Modulo g, x^P equals the rest of g. The outgoing and the incoming bit both stand at x^P, so
    // they cancel when equal and leave one XOR of the generator when they differ.
    if (out != bit) {
        for (int i = 0; i < pb; ++i) reg[i] ^= gen_register[i];
    }
}

void bch_feed_byte(uint8_t* reg, uint8_t v, const BchCode* code) {
    const int pb = code->parity_bytes;
    // The entry is chosen from reg[0] before the loop shifts that byte away.
    const uint8_t* e = code->remainder_table + static_cast<size_t>(v ^ reg[0]) * pb;
    for (int i = 0; i < pb - 1; ++i) reg[i] = reg[i + 1] ^ e[i];
    reg[pb - 1] = e[pb - 1];
}

void bch_parity(const uint8_t* data, uint64_t c, const BchCode* code, uint8_t* out) {
    uint64_t state[11] = {};
    feed(code, state, data, c);
    words_to_bytes(state, code->parity_bytes, out);
}

void bch_remainder(const uint8_t* data, uint64_t c, const uint8_t* parity, const BchCode* code,
                   uint8_t* out) {
    const int P = code->parity_bits;
    uint64_t state[11] = {};
    if (parity == data + c) {  // a whole codeword: one pass
        feed(code, state, data, c + static_cast<uint64_t>(P / 8));
    } else {
        feed(code, state, data, c);
        feed(code, state, parity, static_cast<uint64_t>(P / 8));
    }
    words_to_bytes(state, code->parity_bytes, out);
    // The remaining P % 8 bits go in one at a time from the top. With P = 14, one whole parity
    // byte and six bits are fed, and the two padding bits have no effect on the result.
    if (P % 8 != 0) {
        uint8_t last = parity[P / 8];
        for (int i = 0; i < P % 8; ++i) {
            bch_feed_bit(out, (last >> (7 - i)) & 1, code->gen_register, code->parity_bytes);
        }
    }
}

bool bch_register_is_zero(const uint8_t* reg, int pb) {
    uint8_t any = 0;
    for (int i = 0; i < pb; ++i) any |= reg[i];
    return any == 0;
}

int bch_encode_codeword(const uint8_t* data, uint64_t c, const BchPoly* poly, uint8_t* out) {
    const BchCode* code = bch_code_shared(poly);
    if (code == nullptr) return -1;
    uint8_t parity[96];
    // The parity goes to a local buffer before out is written, and the data is moved with memmove,
    // so out may overlap data.
    bch_parity(data, c, code, parity);
    if (c != 0) std::memmove(out, data, c);
    std::memcpy(out + c, parity, static_cast<size_t>(code->parity_bytes));
    return 0;
}
