// The long GF(2^16) erasure code (rs16_erasures.h) on one thread, at the
// shape a record of 7% gives a 64 MiB archive: 16384 data pieces of 4096
// bytes and 1118 parity pieces, encoded chunk by chunk and restored after
// every parity piece's worth of data pieces were lost. Bytes per second
// count data bytes. Also the region multiply-add it is built from.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "rs/gf65536.h"
#include "rs/rs16_erasures.h"

namespace {

constexpr std::size_t PIECE = 4096;

struct Buffer {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t*> at;
    Buffer(std::size_t count) : bytes(count * PIECE), at(count)
    {
        for (std::size_t i = 0; i < count; ++i)
            at[i] = bytes.data() + i * PIECE;
    }
};

void region_mul_add(benchmark::State& state)
{
    std::vector<uint8_t> a(PIECE, 1), b(PIECE, 7);
    uint16_t c = 0x1234;
    for (auto _ : state) {
        gf16_region_mul_add(a.data(), b.data(), PIECE, c);
        c = static_cast<uint16_t>(c * 3 + 1);
        benchmark::DoNotOptimize(a.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PIECE));
}
BENCHMARK(region_mul_add);

void encode(benchmark::State& state)
{
    const uint32_t k = static_cast<uint32_t>(state.range(0)), m = static_cast<uint32_t>(state.range(1));
    Rs16Code code;
    rs16_code(k, m, &code);
    Buffer data(k), sum(code.span()), scratch(code.span());
    std::mt19937_64 rng(1);
    for (auto& b : data.bytes)
        b = static_cast<uint8_t>(rng());
    for (auto _ : state) {
        std::fill(sum.bytes.begin(), sum.bytes.end(), 0);
        for (uint32_t c = 0; c < code.chunks(); ++c)
            rs16_encode_chunk(code, c, data.at.data() + c * code.span(), sum.at.data(), scratch.at.data(), PIECE);
        rs16_encode_finish(code, sum.at.data(), PIECE);
        benchmark::DoNotOptimize(sum.bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * PIECE));
}
BENCHMARK(encode)->Args({16384, 1118})->Args({52429, 3580})->Unit(benchmark::kMillisecond);

void recover(benchmark::State& state)
{
    const uint32_t k = static_cast<uint32_t>(state.range(0)), m = static_cast<uint32_t>(state.range(1));
    Rs16Code code;
    rs16_code(k, m, &code);
    Buffer pieces(k + m), work(rs16_work_pieces(code));
    std::unique_ptr<bool[]> lost(new bool[k + m]());
    std::mt19937_64 rng(2);
    for (uint32_t i = 0; i < m; ++i)
        lost[rng() % k] = true;
    Rs16Recovery plan;
    for (auto _ : state) {
        rs16_plan_recovery(code, lost.get(), &plan);
        rs16_recover(plan, pieces.at.data(), work.at.data(), PIECE);
        benchmark::DoNotOptimize(pieces.bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * PIECE));
}
BENCHMARK(recover)->Args({16384, 1118})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
