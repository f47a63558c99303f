// GF(256) region arithmetic as the recovery record uses it: one row of
// 4096-byte sectors, every parity sector a dot product of all message
// sectors. Bytes per second count message bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "rs/gf_region.h"

namespace {

// Times two ways of forming the same kind of parity row from random sectors: one call that takes
// all sources and outputs together, or a separate multiply-add for each source and output pair.
// Buffers, coefficients and pointer lists are prepared before timing starts, and both ways read
// the same coefficient matrix.
void row(benchmark::State& state, bool dot)
{
    const int sources = static_cast<int>(state.range(0));
    const int outputs = static_cast<int>(state.range(1));
    const std::size_t length = 4096;
    std::mt19937_64 rng(1);
    std::vector<std::vector<uint8_t>> src(sources, std::vector<uint8_t>(length));
    std::vector<std::vector<uint8_t>> out(outputs, std::vector<uint8_t>(length));
    for (auto& s : src)
        for (auto& b : s)
            b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> coef(static_cast<std::size_t>(sources) * outputs);
    // Setting bit 1 keeps out the factors 0 and 1, which need no real multiplication: 0 becomes 2
    // and 1 becomes 3.
    for (auto& c : coef)
        c = static_cast<uint8_t>(rng() | 2);
    std::vector<const uint8_t*> sp;
    std::vector<uint8_t*> op;
    for (auto& s : src)
        sp.push_back(s.data());
    for (auto& o : out)
        op.push_back(o.data());
    for (auto _ : state) {
        if (dot) {
            gf_region_dot(op.data(), outputs, sp.data(), sources, coef.data(), length);
        } else {
            // Coefficients lie one output after another, so output t starts at t * sources.
            for (int p = 0; p < sources; ++p)
                for (int t = 0; t < outputs; ++t)
                    gf_region_mul_add(op[t], sp[p], length, coef[t * sources + p]);
        }
        benchmark::DoNotOptimize(op[0][0]);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sources) * length);
}

void BM_RowDot(benchmark::State& state) { row(state, true); }
void BM_RowMulAdd(benchmark::State& state) { row(state, false); }

// Arguments are sources, then outputs. Only {232, 15} and {20, 4} run both ways.
BENCHMARK(BM_RowDot)->Args({232, 15})->Args({126, 127})->Args({239, 15})->Args({20, 4});
BENCHMARK(BM_RowMulAdd)->Args({232, 15})->Args({20, 4});

}  // namespace

BENCHMARK_MAIN();
