// Reed-Solomon throughput over a 64 MiB payload at every parity count the
// program uses: encoding, decoding clean data, and decoding data with P/2
// damaged bytes in every block (the most each block can take). Also the
// parity-register kernels on their own, portable and SIMD.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "rs/rs.h"
#include "rs/rs_internal.h"

namespace {

// Every benchmark here draws on one pseudorandom payload, built once per process and shared. The
// encode runs read it directly, while the decode runs go through a cache of encoded copies, intact
// or damaged, so that neither encoding nor damaging falls inside a timed loop. The kernel runs
// bypass the codec and feed payload bytes straight to one parity routine. Rates count message
// bytes, not parity, which keeps results for different parity counts comparable.
constexpr uint64_t PAYLOAD_SIZE = 64ull << 20;

const std::vector<uint8_t>& payload()
{
    // The fixed seed gives every run the same bytes. On the decode path stored() has already
    // triggered this fill, so calling payload() inside the timed loop there only returns the
    // reference.
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v(PAYLOAD_SIZE);
        std::mt19937_64 rng(1);
        for (auto& b : v)
            b = static_cast<uint8_t>(rng());
        return v;
    }();
    return bytes;
}

const std::vector<uint8_t>& stored(int parity, bool damaged)
{
    // Callers keep references into this cache. That works because std::map never moves its nodes
    // when later keys are inserted; a container that relocates its elements would leave those
    // references dangling.
    static std::map<std::pair<int, bool>, std::vector<uint8_t>> cache;
    auto key = std::make_pair(parity, damaged);
    auto found = cache.find(key);
    if (found != cache.end())
        return found->second;
    std::vector<uint8_t> v(rs_encoded_size(PAYLOAD_SIZE, parity));
    rs_encode(payload().data(), PAYLOAD_SIZE, parity, v.data());
    if (damaged) {
        std::mt19937_64 rng(2);
        for (uint64_t start = 0; start < v.size(); start += RS_BLOCK_SIZE) {
            // The last block may be shorter than RS_BLOCK_SIZE, so positions are drawn from its
            // actual length.
            uint64_t length = std::min<uint64_t>(RS_BLOCK_SIZE, v.size() - start);
            std::vector<int> positions(length);
            for (uint64_t i = 0; i < length; ++i)
                positions[i] = static_cast<int>(i);
            // Taking the first parity / 2 entries of a shuffle makes the damaged positions
            // distinct. Independent draws could hit one byte twice and leave fewer errors than
            // intended. The XOR value lies in 1 to 255, never 0, so each chosen byte really
            // changes; parity 16 gives exactly 8 wrong bytes per block.
            std::shuffle(positions.begin(), positions.end(), rng);
            for (int e = 0; e < parity / 2; ++e)
                v[start + positions[e]] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
    }
    return cache.emplace(key, std::move(v)).first->second;
}

void BM_rs_encode(benchmark::State& state)
{
    int parity = static_cast<int>(state.range(0));
    const auto& in = payload();
    std::vector<uint8_t> out(rs_encoded_size(PAYLOAD_SIZE, parity));
    for (auto _ : state) {
        uint64_t written = rs_encode(in.data(), PAYLOAD_SIZE, parity, out.data());
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * PAYLOAD_SIZE);
}

void decode(benchmark::State& state, bool damaged)
{
    int parity = static_cast<int>(state.range(0));
    const auto& in = stored(parity, damaged);
    std::vector<uint8_t> out(PAYLOAD_SIZE);
    int corrected = 0;
    for (auto _ : state) {
        int status = rs_decode(in.data(), in.size(), PAYLOAD_SIZE, parity, out.data(), &corrected);
        // Comparing only the first 4096 bytes keeps the check's share of the measured time small.
        if (status != 0 || std::memcmp(out.data(), payload().data(), 4096) != 0)
            state.SkipWithError("decode failed");
        benchmark::ClobberMemory();
    }
    state.counters["corrected"] = corrected;
    state.SetBytesProcessed(state.iterations() * PAYLOAD_SIZE);
}

void BM_rs_decode_clean(benchmark::State& state) { decode(state, false); }
void BM_rs_decode_damaged(benchmark::State& state) { decode(state, true); }

// One kernel over 1 MiB of full blocks.
void kernel_bench(benchmark::State& state, RsParityKernel kernel)
{
    int parity = static_cast<int>(state.range(0));
    int k = RS_BLOCK_SIZE - parity;
    const auto& in = payload();
    const RsParityTable& table = rs_parity_table(parity);
    // The division rounds down, and the rate counts blocks * k rather than a full MiB: a k of 231
    // gives 4539 blocks, or 1048509 bytes.
    uint64_t blocks = (1u << 20) / k;
    uint8_t check[RS_LANES][RS_MAX_PARITY];
    for (auto _ : state) {
        for (uint64_t b = 0; b < blocks; b += RS_LANES) {
            kernel(table, in.data() + b * k, k, RS_LANES, k, 0, check);
            benchmark::DoNotOptimize(check);
        }
    }
    state.SetBytesProcessed(state.iterations() * blocks * k);
}

void BM_kernel_portable(benchmark::State& state) { kernel_bench(state, rs_parity_portable); }
#if defined(__x86_64__)
void BM_kernel_sse2(benchmark::State& state) { kernel_bench(state, rs_parity_sse2); }
void BM_kernel_ssse3(benchmark::State& state)
{
    // The check comes before the kernel is entered, because executing an instruction the CPU lacks
    // would kill the whole process. SSE2 needs no such check, being part of x86-64 itself.
    if (!__builtin_cpu_supports("ssse3"))
        return state.SkipWithError("no SSSE3");
    kernel_bench(state, rs_parity_ssse3);
}
void BM_kernel_avx2(benchmark::State& state)
{
    if (!__builtin_cpu_supports("avx2"))
        return state.SkipWithError("no AVX2");
    kernel_bench(state, rs_parity_avx2);
}
#endif

}  // namespace

BENCHMARK(BM_rs_encode)->Arg(8)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rs_decode_clean)->Arg(8)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rs_decode_damaged)->Arg(8)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kernel_portable)->Arg(8)->Arg(16)->Arg(24)->Arg(32);
#if defined(__x86_64__)
// Compare each SIMD kernel with the portable one at the same parity count: SSE2 at 8 and 16, the
// other two at 24 and 32.
BENCHMARK(BM_kernel_sse2)->Arg(8)->Arg(16);
BENCHMARK(BM_kernel_ssse3)->Arg(24)->Arg(32);
BENCHMARK(BM_kernel_avx2)->Arg(24)->Arg(32);
#endif

BENCHMARK_MAIN();
