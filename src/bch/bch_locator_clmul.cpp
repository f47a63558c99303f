// The locator stages with carry-less products: one PCLMULQDQ per product
// and a Barrett reduction (two more) per sum of products, instead of three
// reads of the 16 MiB tables of GF(2^22). Compiled for PCLMUL, chosen at run
// time.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "bch/bch.h"
#include "bch/bch_catalogue.h"
#include "bch/gf.h"
#include "util/cpu_features.h"
#include "util/simd_target.h"

#if defined(__x86_64__)

#include <immintrin.h>

// Everything below, the shared stages of bch_locator.h included (read after
// ULVAR_TARGET_PUSH), is compiled for PCLMUL.
ULVAR_TARGET_PUSH("pclmul,sse2")

#include "bch/bch_locator.h"

namespace {

inline uint64_t clmul(uint64_t a, uint64_t b) {
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                                 _mm_cvtsi64_si128(static_cast<long long>(b)), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

// Products of field elements (below 2^m) have at most 2m - 1 bits. For such
// a w = A x^m + B, the quotient by prim is floor(A * mu / x^m) with
// mu = floor(x^(2m) / prim): exact for polynomials over GF(2), with no
// correction step.
struct ClmulField {
    uint64_t prim;  // with its x^m term
    uint64_t mu;
    int m;
    uint32_t mask;
    const uint32_t* exp;
    const uint32_t* log;
    uint32_t n;

    uint64_t mul_wide(uint32_t a, uint32_t b) const { return clmul(a, b); }
    uint32_t reduce(uint64_t w) const {
        const uint64_t q = clmul(w >> m, mu) >> m;
        return static_cast<uint32_t>(w ^ clmul(q, prim)) & mask;
    }
    uint32_t inv(uint32_t a) const { return exp[n - log[a]]; }
};

// floor(x^(2m) / prim) by long division over GF(2).
uint64_t barrett_constant(uint64_t prim, int m) {
    uint64_t rest = uint64_t{1} << (2 * m);
    uint64_t quotient = 0;
    for (int bit = 2 * m; bit >= m; --bit) {
        if ((rest >> bit) & 1) {
            quotient |= uint64_t{1} << (bit - m);
            rest ^= prim << (bit - m);
        }
    }
    return quotient;
}

}  // namespace

namespace bch_locator {

namespace {

ClmulField clmul_field(const GfTables* gf) {
    return ClmulField{gf->prim, barrett_constant(gf->prim, gf->m), gf->m, gf->n, gf->exp, gf->log, gf->n};
}

}  // namespace

int berlekamp_massey_clmul(const uint32_t* syndromes, int t, const GfTables* gf, uint32_t* lambda) {
    return berlekamp_massey(syndromes, t, clmul_field(gf), lambda);
}

int field_roots_clmul(const uint32_t* lambda, int d, const GfTables* gf, int needed, uint32_t* roots) {
    return field_roots(lambda, d, clmul_field(gf), gf, needed, roots);
}

}  // namespace bch_locator

ULVAR_TARGET_POP()

namespace bch_locator {

bool clmul_available() { return cpu_has(CPU_PCLMUL | CPU_SSE2); }

}  // namespace bch_locator

#else

#include "bch/bch_locator.h"

namespace bch_locator {

bool clmul_available() { return false; }
int berlekamp_massey_clmul(const uint32_t*, int, const GfTables*, uint32_t*) { return -1; }
int field_roots_clmul(const uint32_t*, int, const GfTables*, int, uint32_t*) { return -2; }

}  // namespace bch_locator

#endif

namespace bch_locator {

// Up to m = 16 the tables (256 KiB each at most) stay in cache; above, the
// carry-less products win when the processor has them.
bool use_clmul(const GfTables* gf) {
    static const bool available = clmul_available();
    return gf->m > 16 && available;
}

}  // namespace bch_locator
