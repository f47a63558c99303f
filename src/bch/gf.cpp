#include "bch/gf.h"

#include <cstdlib>

#include "bch/bch_catalogue.h"

namespace {

GfTables slot;
uint64_t builds = 0;

void empty_slot() {
    std::free(slot.exp);
    std::free(slot.log);
    slot = GfTables{};
}

}  // namespace

const GfTables* gf_tables_get(int m) {
    if (m < BCH_MIN_M || m > BCH_MAX_M) return nullptr;
    if (slot.m == m && slot.exp != nullptr) return &slot;
    empty_slot();
    size_t count = size_t{1} << m;
    auto* exp = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t)));
    auto* log = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t)));
    if (exp == nullptr || log == nullptr) {
        std::free(exp);
        std::free(log);
        return nullptr;
    }
    uint32_t prim = BCH_PRIM_POLY[m - BCH_MIN_M];
    uint32_t n = static_cast<uint32_t>(count - 1);
    uint32_t v = 1;
    for (uint32_t i = 0; i < n; ++i) {
        exp[i] = v;
        log[v] = i;
        v = gf_mul_alpha(v, prim, m);
    }
    exp[n] = 1;
    log[0] = 0;
    slot.m = m;
    slot.n = n;
    slot.prim = prim;
    slot.wide = m > 16 ? 1 : 0;
    slot.exp = exp;
    slot.log = log;
    ++builds;
    return &slot;
}

uint32_t gf_mul_plain(uint32_t a, uint32_t b, uint32_t prim, int m) {
    uint32_t product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        b >>= 1;
        a = gf_mul_alpha(a, prim, m);
    }
    return product;
}

uint32_t gf_mul(uint32_t a, uint32_t b, const GfTables* gf) {
    if (a == 0 || b == 0) return 0;
    if (gf->wide) return gf_mul_plain(a, b, gf->prim, gf->m);
    uint32_t s = gf->log[a] + gf->log[b];
    if (s >= gf->n) s -= gf->n;
    return gf->exp[s];
}

uint64_t gf_tables_build_count() { return builds; }
