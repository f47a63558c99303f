/*
 * Measures SHA-256, CRC-16 and CRC-32 throughput on one shared 4 MiB pseudo-random buffer, which
 * bench_data builds on first use. The SHA-256 cases share run_sha and differ only in the function
 * passed to it, so their figures compare directly. The last CRC-32 case reads just the first 78
 * bytes, where the fixed cost of a call weighs far more.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "codec/crc16.h"
#include "codec/crc32.h"
#include "codec/sha256.h"
#include "codec/sha256_internal.h"

namespace {

constexpr std::size_t BENCH_BYTES = 4 * 1024 * 1024;

const std::vector<uint8_t>& bench_data()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(BENCH_BYTES);
        // The state must start nonzero: these shifts and XORs would turn zero into zero for ever.
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (auto& b : bytes) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<uint8_t>(x);
        }
        return bytes;
    }();
    return data;
}

void run_sha(benchmark::State& state, void (*fn)(const void*, uint64_t, uint8_t*))
{
    const auto& data = bench_data();
    uint8_t digest[32];
    for (auto _ : state) {
        fn(data.data(), data.size(), digest);
        // Makes the digest count as used, so the compiler cannot drop the work.
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * data.size());
}

void BM_Sha256Dispatch(benchmark::State& state) { run_sha(state, sha256_compute); }
void BM_Sha256Portable(benchmark::State& state) { run_sha(state, sha256_compute_portable); }
void BM_Sha256Shani(benchmark::State& state)
{
    // Must come before the run, as executing SHA instructions on a CPU without them raises an
    // illegal instruction fault.
    if (!sha256_have_shani()) {
        state.SkipWithError("no SHA extensions on this CPU");
        return;
    }
    run_sha(state, sha256_compute_shani);
}

void BM_Crc16(benchmark::State& state)
{
    const auto& data = bench_data();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16_compute(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * data.size());
}

void BM_Crc32(benchmark::State& state)
{
    const auto& data = bench_data();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_compute(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * data.size());
}

void BM_Crc32EntryHeader(benchmark::State& state)
{
    const auto& data = bench_data();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_compute(data.data(), 78));
    // The 78 must match the length hashed above, or the reported rate is wrong.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 78);
}

}  // namespace

BENCHMARK(BM_Sha256Dispatch);
BENCHMARK(BM_Sha256Portable);
BENCHMARK(BM_Sha256Shani);
BENCHMARK(BM_Crc16);
BENCHMARK(BM_Crc32);
BENCHMARK(BM_Crc32EntryHeader);

BENCHMARK_MAIN();
