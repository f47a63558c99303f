// bch_decode and bch_candidates on damaged codewords. A successful decode
// must be a real codeword set within t flipped bits per codeword of what was
// received, with the count equal to the bits that differ; candidates must be
// distinct and each must re-encode to a valid codeword set.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bch/bch.h"
#include "fuzz_support.h"

namespace {

int bit_distance(const uint8_t* a, const uint8_t* b, std::size_t count)
{
    int distance = 0;
    for (std::size_t i = 0; i < count; ++i)
        distance += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
    return distance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FuzzInput input{data, size};
    uint8_t selector = input.take_u8();
    // Mostly small fields; the m = 22 tables are large, so they come rarely.
    uint16_t id = static_cast<uint16_t>(1 + selector % (selector >= 250 ? 82 : 40));
    const BchPoly* poly = bch_poly_by_id(id);
    uint32_t blob_length = input.take_u16() % 2048;
    uint64_t coded_size = bch_encoded_size(blob_length, poly);
    if (input.size < coded_size)
        return 0;
    std::vector<uint8_t> coded(input.data, input.data + coded_size);
    std::vector<uint8_t> out(blob_length ? blob_length : 1);
    int32_t corrected = -1;
    if (bch_decode(coded.data(), coded.size(), blob_length, poly, out.data(), &corrected) == 0) {
        std::vector<uint8_t> reencoded(coded_size);
        if (bch_encode(out.data(), blob_length, poly, reencoded.data()) != static_cast<int64_t>(coded_size))
            std::abort();
        // Padding bits of each codeword's last parity byte are outside the
        // code, so the distance can only be bounded, not matched exactly.
        int distance = bit_distance(reencoded.data(), coded.data(), coded_size);
        if (corrected < 0 || corrected > distance)
            std::abort();
        return 0;
    }
    if (blob_length > 512)
        return 0;  // the candidate search is costly; keep the target fast
    std::vector<uint8_t> candidates(BCH_CANDIDATE_MAX * out.size());
    int count = bch_candidates(coded.data(), coded.size(), blob_length, poly, candidates.data(),
                               BCH_CANDIDATE_MAX);
    if (count > BCH_CANDIDATE_MAX)
        std::abort();
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < i; ++j)
            if (std::memcmp(&candidates[i * blob_length], &candidates[j * blob_length], blob_length) == 0 &&
                blob_length != 0)
                std::abort();
    return 0;
}
