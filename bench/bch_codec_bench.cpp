// Throughput of the BCH layer on the codes archives really get: 000b (small
// files at t = 8), 0014, 0050 (the m = 22 fallback at t = 8) and 0052
// (t = 32), on 64 MiB blobs; and the cost of one damaged m = 22 codeword,
// decoded and searched for candidates (the field tables are built in the
// first iteration and kept).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_decoder.h"
#include "bch/bch_roots.h"
#include "bch/bch_search.h"

namespace {

// A multiple of 8, so random_blob fills it to the last byte.
constexpr uint64_t BLOB_SIZE = 64ull << 20;

// Each draw supplies eight bytes, lowest first. When size is not a multiple of 8, the last size %
// 8 bytes stay zero. The same seed gives the same blob in every run.
std::vector<uint8_t> random_blob(uint64_t size, uint64_t seed) {
    std::vector<uint8_t> blob(size);
    std::mt19937_64 rng(seed);
    for (uint64_t i = 0; i + 8 <= size; i += 8) {
        uint64_t v = rng();
        for (int b = 0; b < 8; ++b) blob[i + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    return blob;
}

// The buffer is sized by bch_encoded_size first, because bch_encode writes through a bare pointer.
std::vector<uint8_t> encoded(const std::vector<uint8_t>& blob, const BchPoly* p) {
    std::vector<uint8_t> out(bch_encoded_size(blob.size(), p));
    bch_encode(blob.data(), blob.size(), p, out.data());
    return out;
}

// Bit 0 is the top bit of byte 0: j = 10 selects byte 1 and mask 0x80 >> 2 = 0x20. A second flip
// of the same bit undoes the first.
void flip(uint8_t* bytes, uint64_t j) { bytes[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8)); }

// t distinct flipped bits in every codeword of a coded blob.
void damage_every_codeword(std::vector<uint8_t>& coded, uint64_t blob_length, const BchPoly* p, uint64_t seed) {
    const uint64_t k = bch_data_bytes(p);
    const uint64_t pb = bch_parity_bytes(p);
    std::mt19937_64 rng(seed);
    uint64_t in = 0;
    // Two cursors run side by side: off counts data bytes, in counts coded bytes, and in gains pb
    // more with each codeword.
    for (uint64_t off = 0; off < blob_length; off += k) {
        // The last codeword may be shortened: 10 data bytes with k = 4 give c = 4, 4, 2.
        uint64_t c = blob_length - off < k ? blob_length - off : k;
        // Counts data and parity bits only, so any padding that fills up the last parity byte is
        // left alone.
        uint64_t N = 8 * c + p->parity_bits;
        std::vector<uint64_t> flips;
        // Repeats are rejected, since a position drawn twice would flip back and leave fewer than
        // t errors, which the exact count in BM_DecodeTErrorsPerCodeword would report as a
        // failure. N must be at least t for the loop to end.
        while (flips.size() < p->t) {
            uint64_t j = rng() % N;
            bool seen = false;
            for (uint64_t f : flips) seen = seen || f == j;
            if (!seen) flips.push_back(j);
        }
        for (uint64_t j : flips) flip(coded.data() + in, j);
        in += c + pb;
    }
}

void BM_Encode(benchmark::State& state) {
    const BchPoly* p = bch_poly_by_id(static_cast<uint16_t>(state.range(0)));
    std::vector<uint8_t> blob = random_blob(BLOB_SIZE, 1);
    std::vector<uint8_t> out(bch_encoded_size(blob.size(), p));
    for (auto _ : state) {
        int64_t n = bch_encode(blob.data(), blob.size(), p, out.data());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size()));
}

void BM_DecodeClean(benchmark::State& state) {
    const BchPoly* p = bch_poly_by_id(static_cast<uint16_t>(state.range(0)));
    std::vector<uint8_t> blob = random_blob(BLOB_SIZE, 2);
    std::vector<uint8_t> coded = encoded(blob, p);
    std::vector<uint8_t> out(blob.size());
    for (auto _ : state) {
        int32_t count = 0;
        int rc = bch_decode(coded.data(), coded.size(), blob.size(), p, out.data(), &count);
        // An undamaged blob must decode with no corrections at all, so a nonzero count is a
        // failure too.
        if (rc != 0 || count != 0) state.SkipWithError("clean decode failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size()));
}

void BM_DecodeTErrorsPerCodeword(benchmark::State& state) {
    const BchPoly* p = bch_poly_by_id(static_cast<uint16_t>(state.range(0)));
    std::vector<uint8_t> blob = random_blob(BLOB_SIZE, 3);
    std::vector<uint8_t> coded = encoded(blob, p);
    damage_every_codeword(coded, blob.size(), p, 4);
    std::vector<uint8_t> out(blob.size());
    // Rounds up so that a shortened last codeword counts: 10 bytes with k = 4 give (10 + 3) / 4 =
    // 3, as many as damage_every_codeword visits.
    const uint64_t codewords = (blob.size() + bch_data_bytes(p) - 1) / bch_data_bytes(p);
    for (auto _ : state) {
        int32_t count = 0;
        int rc = bch_decode(coded.data(), coded.size(), blob.size(), p, out.data(), &count);
        // With exactly t flips in each codeword the total is known in advance, and both a missed
        // and a surplus correction show up.
        if (rc != 0 || static_cast<uint64_t>(count) != codewords * p->t) state.SkipWithError("decode failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size()));
}

// One full m = 22 codeword (id 0050) with `errors` flipped bits spread over it.
std::vector<uint8_t> damaged_m22_codeword(int errors, uint64_t* c_out) {
    const BchPoly* p = bch_poly_by_id(0x50);
    const uint64_t c = bch_data_bytes(p);
    std::vector<uint8_t> cw = encoded(random_blob(c, 5), p);
    const uint64_t N = 8 * c + p->parity_bits;
    // The remainder binds tighter than the sum, so each flip sits at the same offset inside its
    // own stride and no two coincide. If N were 800000 with 8 errors, the stride would be 100000
    // and the positions 12345, 112345, up to 712345.
    for (int e = 0; e < errors; ++e) flip(cw.data(), (N / errors) * e + 12345 % (N / errors));
    *c_out = c;
    return cw;
}

void BM_DecodeOneM22Codeword(benchmark::State& state) {
    const BchPoly* p = bch_poly_by_id(0x50);
    uint64_t c = 0;
    std::vector<uint8_t> cw = damaged_m22_codeword(8, &c);
    std::vector<uint8_t> out(c);
    for (auto _ : state) {
        int32_t count = 0;
        int rc = bch_decode_codeword(cw.data(), cw.size(), c, p, out.data(), &count);
        if (rc != 0 || count != 8) state.SkipWithError("decode failed");
    }
}

void BM_CandidatesOneM22Codeword(benchmark::State& state) {
    const BchPoly* p = bch_poly_by_id(0x50);
    uint64_t c = 0;
    std::vector<uint8_t> cw = damaged_m22_codeword(static_cast<int>(state.range(0)), &c);
    // Room for 16 candidates of c bytes each; it must grow with the limit passed to
    // bch_codeword_candidates.
    std::vector<uint8_t> out(16 * c);
    for (auto _ : state) {
        int n = bch_codeword_candidates(cw.data(), cw.size(), c, p, out.data(), 16);
        benchmark::DoNotOptimize(n);
        // Overwritten in each iteration; the input never changes, so the last value speaks for the
        // run.
        state.counters["candidates"] = n;
    }
}

// Roots of a locator with L roots spread over a full codeword of the row, by
// either method: range(0) the row, range(1) L, range(2) 0 for the Chien walk,
// 1 for the trace algorithm. Shows where one overtakes the other.
void BM_LocatorRoots(benchmark::State& state) {
    const BchPoly* p = bch_poly_by_id(static_cast<uint16_t>(state.range(0)));
    const int L = static_cast<int>(state.range(1));
    // Fetched ahead of the loop, which keeps the table lookup or building out of the timing.
    const GfTables* gf = gf_tables_get(p->m);
    const uint64_t N = 8 * static_cast<uint64_t>(bch_data_bytes(p)) + p->parity_bits;
    std::vector<uint32_t> lambda{1};  // prod (1 + X x), X = alpha^(N-1-j)
    for (int r = 0; r < L; ++r) {
        // One root per stride of N / L bits: N = 1000 and L = 4 give j = 7, 257, 507, 757. The
        // stride must exceed 7, or the last j could reach N and N - 1 - j would wrap.
        const uint64_t j = (N / L) * r + 7;
        // Powers of alpha repeat after n, so the exponent is reduced to stay within one period.
        const uint32_t X = gf->exp[(N - 1 - j) % gf->n];
        lambda.push_back(0);
        // Multiplies lambda by (1 + X x) in place, addition being XOR. It runs downwards because
        // lambda[i - 1] must still hold its old value: {1, A} times (1 + B x) sets the top term to
        // AB first, then the middle one to A ^ B.
        for (int i = r + 1; i >= 1; --i) lambda[i] ^= gf_mul(lambda[i - 1], X, gf);
    }
    // Holds 32 positions, the largest L that locator_roots_args lets through.
    uint64_t positions[32];
    for (auto _ : state) {
        int found = state.range(2) == 0
                        ? bch_locator_positions_chien(lambda.data(), L, N, gf, positions)
                        : bch_locator_positions_trace(lambda.data(), L, N, gf, BchRoots::all, positions);
        if (found != L) state.SkipWithError("roots lost");
    }
}

// Apply calls this while the benchmarks are being registered, before main, so bch_poly_by_id has
// to work that early.
void locator_roots_args(benchmark::internal::Benchmark* b) {
    for (int id : {0x01, 0x07, 0x0b, 0x10, 0x1a, 0x2c, 0x32, 0x44, 0x50, 0x52}) {
        const BchPoly* p = bch_poly_by_id(static_cast<uint16_t>(id));
        for (int L : {1, 2, 4, 8, 16, 32}) {
            // Skips degrees above 2t and those that would overrun the positions array: t = 8 keeps
            // 1 to 16 and drops 32.
            if (L > 2 * p->t || L > 32) continue;
            for (int method : {0, 1}) b->Args({id, L, method});
        }
    }
}

}  // namespace

BENCHMARK(BM_LocatorRoots)->Apply(locator_roots_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode)->Arg(0x0b)->Arg(0x14)->Arg(0x50)->Arg(0x52)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeClean)->Arg(0x0b)->Arg(0x14)->Arg(0x50)->Arg(0x52)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTErrorsPerCodeword)->Arg(0x0b)->Arg(0x14)->Unit(benchmark::kMillisecond);
// Iterations(1) fixes the run at one pass instead of letting the library repeat it to fill its
// minimum time.
BENCHMARK(BM_DecodeTErrorsPerCodeword)->Arg(0x50)->Arg(0x52)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOneM22Codeword)->Unit(benchmark::kMillisecond);
// Id 0050 has t = 8, so the two arguments are a codeword just within the correction limit and one
// just past it.
BENCHMARK(BM_CandidatesOneM22Codeword)->Arg(8)->Arg(9)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
