/*
 * Splits Reed-Solomon and BCH coding into runs of whole code blocks that are coded independently
 * on the thread pool. The data and coded offsets of a run follow from its first block alone,
 * because only the final block of the input can be short, so runs write to disjoint parts of out
 * without coordination. Encoders check that each run produced the expected length, while decoders
 * pass their correction counts or a failure to decode_pieces. Input that the split cannot describe
 * goes to the serial RS functions or the BCH encoder, whose result is returned unchanged; the BCH
 * decoder refuses it.
 */
#include "codec/parallel_codes.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "bch/bch.h"
#include "bch/bch_code.h"
#include "bch/bch_decoder.h"
#include "codec/decode_pieces.h"
#include "rs/rs.h"
#include "util/thread_pool.h"

namespace {

// About this much coding per piece keeps the pool's bookkeeping negligible
// while a window of a few megabytes still spreads over every thread.
constexpr uint64_t PIECE_BYTES = uint64_t{256} << 10;

// Piece i of split_units(starts) over total data bytes in units of k data
// bytes: its first unit and how many data bytes it holds.
struct Piece {
    uint64_t first;
    uint64_t data;
};

Piece piece_of(const std::vector<uint64_t>& starts, uint64_t i, uint64_t k, uint64_t total)
{
    // The end is clamped because the last unit may be short: with starts {0, 4, 8, 10}, k = 200
    // and total = 1900, piece 2 begins at byte 1600 and holds min(1900, 2000) - 1600 = 300 bytes.
    return {starts[i], std::min(total, starts[i + 1] * k) - starts[i] * k};
}

}  // namespace

// The result has one entry more than there are pieces, so piece i covers units starts[i] up to
// starts[i + 1]. Ten units of 100 bytes with a target of 400 give {0, 4, 8, 10}; zero units give
// {0}, hence no pieces.
std::vector<uint64_t> split_units(uint64_t unit_count, uint64_t unit_bytes, uint64_t target)
{
    std::vector<uint64_t> starts;
    // The inner max prevents division by zero; the outer one keeps the step at least 1 when a unit
    // exceeds the target, as a step of 0 would loop forever.
    const uint64_t per_piece = std::max<uint64_t>(1, target / std::max<uint64_t>(1, unit_bytes));
    for (uint64_t unit = 0; unit < unit_count; unit += per_piece)
        starts.push_back(unit);
    starts.push_back(unit_count);
    return starts;
}

uint64_t rs_encode_parallel(const uint8_t* payload, uint64_t size, int parity, uint8_t* out)
{
    const uint64_t expected = rs_encoded_size(size, parity);
    if (parity <= 0 || size == 0 || expected == UINT64_MAX)
        return rs_encode(payload, size, parity, out);
    const uint64_t k = RS_BLOCK_SIZE - static_cast<uint64_t>(parity);
    const uint64_t blocks = size / k + (size % k != 0 ? 1 : 0);
    const std::vector<uint64_t> starts = split_units(blocks, RS_BLOCK_SIZE, PIECE_BYTES);
    // Pieces only ever clear this flag, so the order in which they finish does not matter. After a
    // failure out may already hold the output of other pieces.
    std::atomic<bool> ok{true};
    parallel_for(starts.size() - 1, [&](uint64_t i) {
        const auto [first, data] = piece_of(starts, i, k, size);
        const uint64_t want = rs_encoded_size(data, parity);
        if (rs_encode(payload + first * k, data, parity, out + first * RS_BLOCK_SIZE) != want)
            ok = false;
    });
    return ok ? expected : 0;
}

int rs_decode_parallel(const uint8_t* stored, uint64_t stored_size, uint64_t payload_size, int parity,
                       uint8_t* out, int* corrected)
{
    // UINT64_MAX is excluded separately because a stored_size of that value would otherwise match
    // a size computation that returned it.
    if (parity <= 0 || payload_size == 0 || rs_encoded_size(payload_size, parity) != stored_size ||
        stored_size == UINT64_MAX)
        return rs_decode(stored, stored_size, payload_size, parity, out, corrected);
    const uint64_t k = RS_BLOCK_SIZE - static_cast<uint64_t>(parity);
    const uint64_t blocks = payload_size / k + (payload_size % k != 0 ? 1 : 0);
    const std::vector<uint64_t> starts = split_units(blocks, RS_BLOCK_SIZE, PIECE_BYTES);
    // One block beyond repair fails the whole payload.
    return decode_pieces(starts.size() - 1, [&](uint64_t i) -> int64_t {
        const auto [first, data] = piece_of(starts, i, k, payload_size);
        int count = 0;
        if (rs_decode(stored + first * RS_BLOCK_SIZE, rs_encoded_size(data, parity), data, parity,
                      out + first * k, &count) != 0)
            return -1;
        return count;
    }, corrected);
}

int64_t bch_encode_parallel(const uint8_t* blob, uint64_t blob_length, const BchPoly* poly, uint8_t* out)
{
    const BchPoly* row = bch_catalogue_row(poly);
    const uint64_t expected = row != nullptr ? bch_encoded_size(blob_length, row) : UINT64_MAX;
    // A poly without a catalogue row also lands here, through the UINT64_MAX above. The INT64_MAX
    // bound keeps the signed return value from turning negative on success.
    if (blob_length == 0 || expected > static_cast<uint64_t>(INT64_MAX))
        return bch_encode(blob, blob_length, poly, out);
    const uint64_t k = bch_data_bytes(row);
    const uint64_t pb = bch_parity_bytes(row);
    const uint64_t codewords = blob_length / k + (blob_length % k != 0 ? 1 : 0);
    const std::vector<uint64_t> starts = split_units(codewords, k + pb, PIECE_BYTES);
    std::atomic<bool> ok{true};
    parallel_for(starts.size() - 1, [&](uint64_t i) {
        const auto [first, data] = piece_of(starts, i, k, blob_length);
        const int64_t want = static_cast<int64_t>(bch_encoded_size(data, row));
        if (bch_encode(blob + first * k, data, row, out + first * (k + pb)) != want)
            ok = false;
    });
    return ok ? static_cast<int64_t>(expected) : -1;
}

// Decodes consecutive codewords serially. corrected must not be null and is added to, not reset,
// so after a failure it still includes the codewords decoded before it.
int bch_decode_span(const uint8_t* coded, uint64_t coded_size, uint64_t length, const BchPoly* poly,
                    uint8_t* out, int64_t* corrected)
{
    const BchPoly* row = bch_catalogue_row(poly);
    const BchCode* code = row != nullptr ? bch_code_shared(row) : nullptr;
    if (code == nullptr || bch_encoded_size(length, row) != coded_size)
        return -1;
    const uint64_t k = bch_data_bytes(row);
    const uint64_t pb = static_cast<uint64_t>(code->parity_bytes);
    uint64_t in = 0;
    uint64_t offset = 0;
    // The body runs once even for length 0, so that an empty blob's parity is still checked. With
    // k = 100, pb = 10 and length = 250, the codewords read take 110, 110 and 60 bytes.
    do {
        const uint64_t c = std::min(k, length - offset);
        int32_t count = 0;
        if (bch_decode_codeword(coded + in, c + pb, c, row, out + offset, &count) != 0)
            return -1;
        *corrected += count;
        in += c + pb;
        offset += c;
    } while (offset < length);
    return 0;
}

int bch_decode_parallel(const uint8_t* coded, uint64_t coded_size, uint64_t blob_length,
                        const BchPoly* poly, uint8_t* out, int32_t* corrected)
{
    // Cleared before the checks so that an early refusal leaves a count of 0.
    if (corrected != nullptr)
        *corrected = 0;
    const BchPoly* row = bch_catalogue_row(poly);
    if (row == nullptr || bch_encoded_size(blob_length, row) != coded_size)
        return -1;
    const uint64_t k = bch_data_bytes(row);
    const uint64_t pb = bch_parity_bytes(row);
    // An empty blob counts as one codeword, since zero units would give no pieces and its parity
    // would go unchecked.
    const uint64_t codewords = blob_length == 0 ? 1 : blob_length / k + (blob_length % k != 0 ? 1 : 0);
    const std::vector<uint64_t> starts = split_units(codewords, k + pb, PIECE_BYTES);
    return decode_pieces(starts.size() - 1, [&](uint64_t i) -> int64_t {
        const auto [first, data] = piece_of(starts, i, k, blob_length);
        int64_t count = 0;
        if (bch_decode_span(coded + first * (k + pb), bch_encoded_size(data, row), data, row,
                            out + first * k, &count) != 0)
            return -1;
        return count;
    }, corrected);
}
