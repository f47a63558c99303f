// Entry pipeline throughput: encode_entry and decode_entry at the default
// settings (level 6, t = 8, rs_level 2) on a few MiB of mixed data, and at
// level 0, where only the checksums and the two error-correcting layers run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "codec/entry_codec.h"
#include "codec/lz_stage.h"

namespace {

// Thirds of text-like words, random bytes and runs of zeros, in 64 KiB pieces.
std::vector<uint8_t> mixed_data(std::size_t count)
{
    static const char* const words[] = {"archive ", "entry ", "header ", "codeword ", "parity ",
                                        "\n", "block ", "symbol ", "digest ", "2024-01-01 "};
    // The fixed seed gives each benchmark here identical input, so their rates can be set against
    // each other.
    std::mt19937_64 generator(42);
    std::vector<uint8_t> bytes;
    bytes.reserve(count);
    const std::size_t piece = 65536;
    // The 4 MiB used here take 64 pieces: 22 of words, 21 random and 21 of zeros.
    for (std::size_t k = 0; bytes.size() < count; ++k) {
        const std::size_t end = bytes.size() + piece;
        switch (k % 3) {
        case 0:
            // Whole words are appended, so a piece can end up to 10 bytes past its end; the next
            // one starts from the real size.
            while (bytes.size() < end) {
                const char* word = words[generator() % 10];
                bytes.insert(bytes.end(), word, word + std::strlen(word));
            }
            break;
        case 1:
            while (bytes.size() < end)
                bytes.push_back(static_cast<uint8_t>(generator()));
            break;
        default:
            bytes.resize(end, 0);
        }
    }
    // Cuts off what the last piece wrote beyond count.
    bytes.resize(count);
    return bytes;
}

constexpr std::size_t DATA_SIZE = 4u << 20;

EncodeSettings settings_at(int level)
{
    EncodeSettings settings;  // t = 8, rs_level 2
    settings.level = level;
    return settings;
}

void BM_EncodeEntry(benchmark::State& state)
{
    const std::vector<uint8_t> data = mixed_data(DATA_SIZE);
    const EncodeSettings settings = settings_at(static_cast<int>(state.range(0)));
    uint64_t stored_size = 0;
    for (auto _ : state) {
        // A new entry per iteration, so freeing its buffers is part of the measured time.
        EncodedEntry entry;
        if (encode_entry(data.data(), data.size(), settings, &entry) != 0) {
            state.SkipWithError("encode failed");
            return;
        }
        stored_size = entry.stored_size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    // Stored bytes per input byte; above 1 means that parity and other additions outweigh what
    // compression saved.
    state.counters["stored_ratio"] = static_cast<double>(stored_size) / data.size();
}

void BM_DecodeEntry(benchmark::State& state)
{
    const std::vector<uint8_t> data = mixed_data(DATA_SIZE);
    EncodedEntry entry;
    // Encoded once outside the loop. The entry must outlive it, because each decode reads
    // entry.stored.
    if (encode_entry(data.data(), data.size(), settings_at(static_cast<int>(state.range(0))),
                     &entry) != 0) {
        state.SkipWithError("encode failed");
        return;
    }
    EntryCodingParams params;
    // The decoder gets what the encoder reports having used, level_used and bch_applied, and not
    // the settings that were asked for.
    params.level = entry.level_used;
    params.bch_flag = entry.bch_applied;
    params.bch_poly_id = entry.bch_poly_id;
    // Repeats the default rs_level that settings_at leaves in place; the two must change together.
    params.rs_level = 2;
    params.sha256 = entry.sha256;
    params.blob_size = entry.blob_size;
    params.crc16 = entry.crc16;
    for (auto _ : state) {
        DecodedEntry decoded;
        if (decode_entry(entry.stored.get(), entry.stored_size, params, &decoded) != 0 ||
            decoded.length != data.size()) {
            state.SkipWithError("decode failed");
            break;
        }
    }
    // Counts original bytes, not stored ones, so the rate compares with BM_EncodeEntry.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// lzlib alone on the same data: the share of the pipeline that is not
// error correction or checksums.
void BM_LzipOnly(benchmark::State& state)
{
    const std::vector<uint8_t> data = mixed_data(DATA_SIZE);
    MallocPtr<uint8_t> member;
    uint64_t member_size = 0;
    // Runs for both directions, though only decompression reads the member; it stays outside the
    // timing.
    if (lz_compress_buffer(data.data(), data.size(), 6, &member, &member_size) != 0) {
        state.SkipWithError("compress failed");
        return;
    }
    const bool compress = state.range(0) == 1;
    for (auto _ : state) {
        MallocPtr<uint8_t> output;
        uint64_t output_size = 0;
        // Either branch allocates a fresh output that is released at the end of the iteration,
        // within the measured time.
        const int status = compress
                               ? lz_compress_buffer(data.data(), data.size(), 6, &output, &output_size)
                               : lz_decompress_buffer(member.get(), member_size, &output, &output_size);
        if (status != 0) {
            state.SkipWithError("lzlib failed");
            break;
        }
    }
    // Both directions are rated by uncompressed size, which makes them comparable with each other
    // and with the entry benchmarks.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

// Argument 1 times compression and 0 decompression.
BENCHMARK(BM_LzipOnly)->ArgName("compress")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeEntry)->Arg(6)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEntry)->Arg(6)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
