// Decode pathologies of the BCH layer, each beside its benign twin, in one
// run: compare the times of a pair (their ratio), never absolute figures.
//
// SwappedCodeword: a blob of three m = 22, t = 32 codewords (id 0052) with
// the same bit errors in codewords 0 and 2. The benign twin decodes and its
// blob checks out; in the pathology codeword 1 has been replaced by another
// valid codeword, so the plain decode "succeeds" with wrong data and, as in
// the entry pipeline, the candidate search runs and every candidate is
// checked against the blob (the stand-in for the CRC-16).
//
// AlternatingFields: 200 tiny damaged blobs whose codes alternate between
// m = 22 (id 0050) and m = 21 (id 004a), against 200 of one field (id 0050).
// Every blob needs the field tables; the first iteration builds them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bch/bch.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(uint64_t size, uint64_t seed) {
    Bytes out(size);
    std::mt19937_64 rng(seed);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

Bytes encoded(const Bytes& blob, const BchPoly* p) {
    Bytes out(bch_encoded_size(blob.size(), p));
    bch_encode(blob.data(), blob.size(), p, out.data());
    return out;
}

void flip(uint8_t* bytes, uint64_t j) { bytes[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8)); }

// The pipeline's use of the layer: plain decode; when the blob does not check
// out, up to 16 candidates, each checked in turn. Returns whether it did.
bool decode_like_the_pipeline(const Bytes& coded, const Bytes& blob, const BchPoly* p, Bytes& out,
                              Bytes& area) {
    int32_t corrected = 0;
    if (bch_decode(coded.data(), coded.size(), blob.size(), p, out.data(), &corrected) == 0 && out == blob) {
        return true;
    }
    int count = bch_candidates(coded.data(), coded.size(), blob.size(), p, area.data(), BCH_CANDIDATE_MAX);
    for (int i = 0; i < count; ++i) {
        if (std::memcmp(area.data() + static_cast<uint64_t>(i) * blob.size(), blob.data(), blob.size()) == 0) {
            return true;
        }
    }
    return false;
}

// range(0): 1 swaps codeword 1 for another codeword; range(1): bit errors in
// each of codewords 0 and 2.
void BM_SwappedCodeword(benchmark::State& state) {
    const BchPoly* p = bch_poly_by_id(0x52);
    const uint64_t k = bch_data_bytes(p);
    const uint64_t pb = bch_parity_bytes(p);
    const bool swapped = state.range(0) != 0;
    const int errors = static_cast<int>(state.range(1));
    const Bytes blob = random_bytes(2 * k + k / 2, 1);
    Bytes coded = encoded(blob, p);
    const uint64_t N = 8 * k + p->parity_bits;
    std::mt19937_64 rng(2);
    for (uint64_t q : {0, 2}) {
        uint64_t start = q * (k + pb);
        uint64_t bits = q == 2 ? 8 * (blob.size() - 2 * k) + p->parity_bits : N;
        for (int e = 0; e < errors; ++e) flip(coded.data() + start, (bits / errors) * e + rng() % (bits / errors));
    }
    if (swapped) {
        Bytes other = encoded(random_bytes(k, 3), p);
        std::memcpy(coded.data() + k + pb, other.data(), other.size());
    }
    Bytes out(blob.size());
    Bytes area(BCH_CANDIDATE_MAX * blob.size());
    for (auto _ : state) {
        bool ok = decode_like_the_pipeline(coded, blob, p, out, area);
        if (ok == swapped) state.SkipWithError(swapped ? "a swapped codeword was recovered" : "benign twin failed");
    }
}

// range(0): 1 alternates m = 22 and m = 21, 0 keeps m = 22.
void BM_AlternatingFields(benchmark::State& state) {
    const bool alternating = state.range(0) != 0;
    std::vector<const BchPoly*> codes;
    std::vector<Bytes> blobs, coded;
    for (int i = 0; i < 200; ++i) {
        const BchPoly* p = bch_poly_by_id(alternating && i % 2 == 1 ? 0x4a : 0x50);
        Bytes blob = random_bytes(100, 10 + i);
        Bytes cw = encoded(blob, p);
        flip(cw.data(), 7 * i % (8 * cw.size() - 8));
        flip(cw.data(), 8 * 100 + 3);
        codes.push_back(p);
        blobs.push_back(blob);
        coded.push_back(cw);
    }
    Bytes out(100);
    for (auto _ : state) {
        for (size_t i = 0; i < codes.size(); ++i) {
            int32_t corrected = 0;
            int rc = bch_decode(coded[i].data(), coded[i].size(), 100, codes[i], out.data(), &corrected);
            if (rc != 0 || out != blobs[i]) state.SkipWithError("decode failed");
        }
    }
}

}  // namespace

BENCHMARK(BM_SwappedCodeword)
    ->ArgsProduct({{0, 1}, {8, 32}})
    ->ArgNames({"swapped", "errors"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(BM_AlternatingFields)->Arg(0)->Arg(1)->ArgName("alternating")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
