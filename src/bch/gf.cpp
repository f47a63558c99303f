#include "bch/gf.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "bch/bch_catalogue.h"

namespace {

// One slot per m. The pointer is published once, after the tables are
// complete, and never changes again; the mutex only makes the first callers
// of an m wait for one build instead of racing to build it twice.
struct Slot {
    std::atomic<const GfTables*> tables{nullptr};
    std::mutex building;
};

Slot slots[BCH_MAX_M - BCH_MIN_M + 1];
std::atomic<uint64_t> builds{0};

const GfTables* build_tables(int m) {
    const size_t count = size_t{1} << m;
    auto* tables = new (std::nothrow) GfTables{};
    auto* exp = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t)));
    auto* log = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t)));
    if (tables == nullptr || exp == nullptr || log == nullptr) {
        delete tables;
        std::free(exp);
        std::free(log);
        return nullptr;
    }
    const uint32_t prim = BCH_PRIM_POLY[m - BCH_MIN_M];
    const uint32_t n = static_cast<uint32_t>(count - 1);
    uint32_t v = 1;
    for (uint32_t i = 0; i < n; ++i) {
        exp[i] = v;
        log[v] = i;
        v = gf_mul_alpha(v, prim, m);
    }
    exp[n] = 1;
    log[0] = 0;
    tables->m = m;
    tables->n = n;
    tables->prim = prim;
    tables->wide = m > 16 ? 1 : 0;
    tables->exp = exp;
    tables->log = log;
    return tables;
}

}  // namespace

const GfTables* gf_tables_get(int m) {
    if (m < BCH_MIN_M || m > BCH_MAX_M) return nullptr;
    Slot& slot = slots[m - BCH_MIN_M];
    if (const GfTables* ready = slot.tables.load(std::memory_order_acquire)) return ready;
    std::lock_guard<std::mutex> guard(slot.building);
    if (const GfTables* ready = slot.tables.load(std::memory_order_acquire)) return ready;
    const GfTables* fresh = build_tables(m);
    if (fresh == nullptr) return nullptr;  // the slot stays empty; a later call tries again
    builds.fetch_add(1, std::memory_order_relaxed);
    slot.tables.store(fresh, std::memory_order_release);
    return fresh;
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

uint64_t gf_tables_build_count() { return builds.load(std::memory_order_relaxed); }
