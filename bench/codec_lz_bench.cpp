// lzip stage throughput on compressible text (4 MiB) at levels 1, 6 and 9,
// and decompression of the level-6 member.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/lz_stage.h"

namespace {

// Built on first use and then shared, so each level compresses the same text and no benchmark
// counts the building.
const std::vector<uint8_t>& text()
{
    static const std::vector<uint8_t> bytes = [] {
        static const char* words[] = {"archive ", "survives ", "damage ", "block ",  "entry ",
                                      "parity ",  "lzip ",     "member ", "\n",      "byte ",
                                      "stored ",  "header ",   "path ",   "checksum ", "level "};
        std::string s;
        uint64_t x = 88172645463325252ull;
        // The size is tested before each append, so the text can end a few bytes over 4 MiB;
        // callers use in.size() and not the constant.
        while (s.size() < (4u << 20)) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            s += words[x % 15];
            // About one word in seven is followed by a number from 0 to 99999, which breaks up the
            // repetition of only 15 words.
            if (x % 7 == 0)
                s += std::to_string(x % 100000);
        }
        return std::vector<uint8_t>(s.begin(), s.end());
    }();
    return bytes;
}

void BM_lz_compress(benchmark::State& state)
{
    const auto& in = text();
    uint64_t packed = 0;
    for (auto _ : state) {
        MallocPtr<uint8_t> out;
        if (lz_compress_buffer(in.data(), in.size(), static_cast<int>(state.range(0)), &out,
                               &packed) != 0)
            state.SkipWithError("compression failed");
    }
    // Packed size over input size, taken from the last iteration, so smaller is better.
    state.counters["ratio"] = static_cast<double>(packed) / in.size();
    state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_lz_decompress(benchmark::State& state)
{
    const auto& in = text();
    MallocPtr<uint8_t> packed;
    uint64_t packed_length = 0;
    // Without a member there is nothing to time, so the benchmark ends before its loop.
    if (lz_compress_buffer(in.data(), in.size(), 6, &packed, &packed_length) != 0)
        return state.SkipWithError("compression failed");
    for (auto _ : state) {
        MallocPtr<uint8_t> out;
        uint64_t length = 0;
        // The length check catches output that is cut short even when the call reports success;
        // the bytes themselves are not compared.
        if (lz_decompress_buffer(packed.get(), packed_length, &out, &length) != 0 || length != in.size())
            state.SkipWithError("decompression failed");
    }
    // Rated by the text produced, not by the packed bytes read, in line with BM_lz_compress.
    state.SetBytesProcessed(state.iterations() * in.size());
}

}  // namespace

BENCHMARK(BM_lz_compress)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lz_decompress)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
