// The root search of the BCH error locator against the walk over every
// position. Mode 0: an arbitrary locator of degree up to 32 over any field,
// on codewords of up to 20000 bits, where the walk is cheap: every method
// must mark the same positions. Mode 1: a locator built from distinct
// positions of a codeword of any length the field allows (four million bits
// for m = 22): the search must give back exactly those positions.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_locator.h"
#include "bch/bch_roots.h"
#include "bch/gf.h"
#include "fuzz_support.h"

namespace {

using Positions = std::vector<uint64_t>;

Positions run(int method, const std::vector<uint32_t>& lambda, int L, uint64_t N, const GfTables* gf)
{
    uint64_t out[32];
    int n = 0;
    if (method == 0)
        n = bch_locator_positions_chien(lambda.data(), L, N, gf, out);
    else if (method == 1)
        n = bch_locator_positions_trace(lambda.data(), L, N, gf, BchRoots::all, out);
    else
        n = bch_locator_positions(lambda.data(), L, N, gf, method == 2 ? BchRoots::all : BchRoots::exactly_l, out);
    if (n < 0 || n > L)
        std::abort();
    return Positions(out, out + n);
}

void check_arbitrary(FuzzInput& input, const GfTables* gf)
{
    const uint64_t N = 1 + input.take_u32() % std::min<uint64_t>(gf->n, 20000);
    const int L = 1 + input.take_u8() % 32;
    std::vector<uint32_t> lambda(static_cast<std::size_t>(L) + 1);
    for (auto& c : lambda)
        c = input.take_u32() & gf->n;
    if (lambda[0] == 0)
        lambda[0] = 1;
    const Positions walk = run(0, lambda, L, N, gf);
    if (run(1, lambda, L, N, gf) != walk || run(2, lambda, L, N, gf) != walk)
        std::abort();
    const Positions full = run(3, lambda, L, N, gf);
    if (static_cast<int>(walk.size()) == L ? full != walk : static_cast<int>(full.size()) >= L)
        std::abort();
    // Both arithmetics of the trace algorithm find the same roots.
    const int d = bch_locator::degree_of(lambda.data(), L);
    if (d >= 1 && gf->m > 16 && bch_locator::clmul_available()) {
        uint32_t a[32], b[32];
        int ka = bch_locator::field_roots(lambda.data(), d, bch_locator::table_field(gf), gf, 0, a);
        int kb = bch_locator::field_roots_clmul(lambda.data(), d, gf, 0, b);
        std::sort(a, a + std::max(ka, 0));
        std::sort(b, b + std::max(kb, 0));
        if (ka != kb || !std::equal(a, a + std::max(ka, 0), b))
            std::abort();
    }
}

void check_constructed(FuzzInput& input, const GfTables* gf)
{
    const uint64_t N = 1 + input.take_u32() % gf->n;
    const int count = 1 + input.take_u8() % 32;
    Positions wanted;
    for (int i = 0; i < count; ++i)
        wanted.push_back(input.take_u32() % N);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<uint32_t> lambda{1};  // prod (1 + X x), X = alpha^(N-1-j)
    for (uint64_t j : wanted) {
        const uint32_t X = gf->exp[(N - 1 - j) % gf->n];
        lambda.push_back(0);
        for (std::size_t i = lambda.size() - 1; i >= 1; --i)
            lambda[i] ^= gf_mul(lambda[i - 1], X, gf);
    }
    const int L = static_cast<int>(wanted.size());
    if (run(2, lambda, L, N, gf) != wanted || run(3, lambda, L, N, gf) != wanted)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FuzzInput input{data, size};
    const uint8_t selector = input.take_u8();
    const GfTables* gf = gf_tables_get(BCH_MIN_M + selector % 16);
    if (gf == nullptr)
        return 0;
    if (selector & 0x80)
        check_constructed(input, gf);
    else
        check_arbitrary(input, gf);
    return 0;
}
