/*
 * Builds the arithmetic tables of a Reed-Solomon code over GF(2^8) and picks the parity kernels
 * for this CPU. The field, the generators and the kernels are settled together on the first
 * rs_tables call. Parity tables are made one parity at a time, when first asked for, from those
 * generators. Both live in static storage, so the returned references stay valid.
 */
#include <cstring>
#include <mutex>

#include "rs/rs_internal.h"
#include "util/cpu_features.h"

namespace {

void build_field(RsTables* t)
{
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
        t->exp[i] = static_cast<uint8_t>(x);
        t->log[x] = static_cast<uint8_t>(i);
        x <<= 1;
        if (x & 0x100)
            x ^= RS_PRIM_POLY;
    }
    // Two logs add up to at most 508, so a product can be looked up without a mod 255.
    for (int i = 255; i < 512; ++i)
        t->exp[i] = t->exp[i - 255];
    for (int i = 0; i < 255 * (RS_MAX_PARITY + 1); ++i)
        t->exp_wide[i] = t->exp[i % 255];
    // Zero has no logarithm: this filler equals log[1], so a zero operand needs its own test.
    t->log[0] = 0;
}

// g(x) = (x + alpha^0)(x + alpha^1)...(x + alpha^(parity-1)).
void build_generator(const RsTables& t, int parity, uint8_t* g)
{
    std::memset(g, 0, RS_MAX_PARITY + 1);
    g[0] = 1;
    for (int i = 0; i < parity; ++i) {
        uint8_t root = t.exp[i];
        // Runs downwards so that g[j - 1] is still the old coefficient. Parity 2 goes from 1 to x
        // + 1 to x^2 + 3x + 2, stored as {2, 3, 1}.
        for (int j = i + 1; j >= 1; --j)
            g[j] = static_cast<uint8_t>(gf_mul(t, g[j], root) ^ g[j - 1]);
        g[0] = gf_mul(t, g[0], root);
    }
}

void choose_kernels(RsTables* t)
{
    t->kernel_small = rs_parity_portable;
    t->kernel_large = rs_parity_portable;
#if defined(__x86_64__)
    if (cpu_has(CPU_SSE2))
        t->kernel_small = rs_parity_sse2;
    if (cpu_has(CPU_SSSE3))
        t->kernel_large = rs_parity_ssse3;
    // Tested last, so AVX2 wins over SSSE3 when both are on.
    if (cpu_has(CPU_AVX2))
        t->kernel_large = rs_parity_avx2;
#endif
}

void build_tables(RsTables* t)
{
    build_field(t);
    for (int h = 0; h <= RS_MAX_PARITY / 2; ++h)
        build_generator(*t, 2 * h, t->gen[h]);
    choose_kernels(t);
}

constexpr int HALVES = RS_MAX_PARITY / 2 + 1;
constexpr int MAX_ROW_WORDS = 4;

struct ParityTableStore {
    std::once_flag built[HALVES];
    RsParityTable tables[HALVES];
    // Aligned because kernels may use aligned loads, as the SSSE3 one does.
    alignas(64) uint64_t rows[HALVES][RS_SLICES * 256 * MAX_ROW_WORDS];
};

ParityTableStore& parity_store()
{
    static ParityTableStore store;
    return store;
}

void pack_row(const uint8_t* bytes, int parity, int row_words, uint64_t* row)
{
    for (int w = 0; w < row_words; ++w)
        row[w] = 0;
    for (int j = 0; j < parity; ++j)
        row[j / 8] |= static_cast<uint64_t>(bytes[j]) << (8 * (j % 8));
}

// Slice 3 row c: c * x^P mod g = c * (g_(P-1) x^(P-1) + ... + g_0). Each
// slice below it is the one above multiplied by x once more.
void build_parity_table(int parity, RsParityTable* table, uint64_t* rows)
{
    const RsTables& t = rs_tables();
    const uint8_t* g = t.gen[parity / 2];
    int row_words = parity <= 16 ? 2 : 4;
    uint8_t one_step[256][RS_MAX_PARITY] = {};
    for (int c = 0; c < 256; ++c)
        for (int j = 0; j < parity; ++j)
            one_step[c][j] = gf_mul(t, static_cast<uint8_t>(c), g[parity - 1 - j]);
    for (int c = 0; c < 256; ++c) {
        uint8_t reg[RS_MAX_PARITY];
        std::memcpy(reg, one_step[c], RS_MAX_PARITY);
        for (int slice = RS_SLICES - 1; slice >= 0; --slice) {
            pack_row(reg, parity, row_words, rows + (slice * 256 + c) * row_words);
            // reg[0] holds the highest power: multiplying by x pushes it out, and its one_step row
            // brings it back reduced.
            uint8_t top = reg[0];
            for (int j = 0; j < parity; ++j)
                reg[j] = static_cast<uint8_t>((j + 1 < parity ? reg[j + 1] : 0) ^ one_step[top][j]);
        }
    }
    table->parity = parity;
    table->row_words = row_words;
    table->rows = rows;
}

}  // namespace

const RsTables& rs_tables()
{
    static RsTables tables;
    static const bool built = (build_tables(&tables), true);
    (void)built;
    return tables;
}

void rs_init_tables()
{
    rs_tables();
}

const RsParityTable& rs_parity_table(int parity)
{
    ParityTableStore& store = parity_store();
    int h = parity / 2;
    // Threads asking for the same parity wait for one build. Parity must be even: 5 would land in
    // the slot of 4.
    std::call_once(store.built[h],
                   [&] { build_parity_table(parity, &store.tables[h], store.rows[h]); });
    return store.tables[h];
}
