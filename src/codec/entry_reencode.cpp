// The stored data of a verified blob, built again with the coding
// parameters an entry header names: BCH (when the flag is set), then
// Reed-Solomon. Both encoders are deterministic, so the result is the stored
// data the entry was written with.
//
// Both codes work on independent pieces (BCH codewords of k data bytes,
// Reed-Solomon blocks of 255 - parity), so a large payload is encoded in
// stretches of whole pieces on the worker threads, each into its own place
// of the output: the bytes are the same for every thread count.
#include <atomic>
#include <cstring>

#include "bch/bch.h"
#include "codec/entry_codec.h"
#include "rs/rs.h"
#include "util/alloc.h"
#include "util/thread_pool.h"

namespace {

// Input bytes per stretch handed to one thread.
constexpr uint64_t STRETCH_BYTES = uint64_t{4} << 20;

// Encodes `size` input bytes made of pieces of `piece` input bytes, each of
// which grows by `extra` bytes, through encode(in, length, out) -> bytes
// written, in stretches of whole pieces. False when any stretch fails.
template <typename Encode>
bool encode_in_stretches(const uint8_t* in, uint64_t size, uint64_t piece, uint64_t extra, uint8_t* out,
                         const Encode& encode)
{
    const uint64_t per_stretch = STRETCH_BYTES / piece > 0 ? STRETCH_BYTES / piece : 1;
    const uint64_t stretch = per_stretch * piece;
    const uint64_t count = size > stretch ? (size + stretch - 1) / stretch : 1;
    std::atomic<bool> ok{true};
    auto one = [&](uint64_t i) {
        const uint64_t first = i * stretch;
        const uint64_t length = size - first < stretch ? size - first : stretch;
        const uint64_t pieces = (length + piece - 1) / piece;
        if (!encode(in + first, length, out + i * per_stretch * (piece + extra), length + pieces * extra))
            ok = false;
    };
    if (count == 1)
        one(0);
    else
        parallel_for(count, one);
    return ok;
}

}  // namespace

int encode_entry_blob(const uint8_t* blob, const EntryCodingParams& params, MallocPtr<uint8_t>* stored,
                      uint64_t* stored_size)
{
    stored->reset();
    *stored_size = 0;
    const BchPoly* poly = nullptr;
    if (params.bch_flag && (poly = bch_poly_by_id(params.bch_poly_id)) == nullptr)
        return -1;
    const uint64_t payload_size = entry_payload_size(params.blob_size, poly);
    const uint64_t expected = entry_stored_size(params.blob_size, poly, params.rs_level);
    if (expected == ENTRY_SIZE_INVALID || (blob == nullptr && params.blob_size > 0))
        return -1;

    const int parity = rs_parity_for_level(static_cast<unsigned>(params.rs_level));
    // Without BCH the blob is the payload: Reed-Solomon reads it in place.
    MallocPtr<uint8_t> payload;
    const uint8_t* payload_bytes = blob;
    if (poly != nullptr) {
        payload.reset(static_cast<uint8_t*>(alloc_or_die(payload_size)));
        bool ok;
        if (params.blob_size == 0) {
            ok = bch_encode(blob, 0, poly, payload.get()) == static_cast<int64_t>(payload_size);
        } else {
            ok = encode_in_stretches(
                blob, params.blob_size, bch_data_bytes(poly), bch_parity_bytes(poly), payload.get(),
                [poly](const uint8_t* in, uint64_t length, uint8_t* out, uint64_t written) {
                    return bch_encode(in, length, poly, out) == static_cast<int64_t>(written);
                });
        }
        if (!ok)
            return -1;
        payload_bytes = payload.get();
    }
    if (parity == 0) {
        if (!payload) {
            payload.reset(static_cast<uint8_t*>(alloc_or_die(payload_size)));
            if (payload_size > 0)
                std::memcpy(payload.get(), blob, payload_size);
        }
        *stored = std::move(payload);
        *stored_size = payload_size;
        return 0;
    }
    MallocPtr<uint8_t> out(static_cast<uint8_t*>(alloc_or_die(expected)));
    if (payload_size > 0 &&
        !encode_in_stretches(payload_bytes, payload_size, static_cast<uint64_t>(RS_BLOCK_SIZE - parity),
                             static_cast<uint64_t>(parity), out.get(),
                             [parity](const uint8_t* in, uint64_t length, uint8_t* o, uint64_t written) {
                                 return rs_encode(in, length, parity, o) == written;
                             }))
        return -1;
    *stored = std::move(out);
    *stored_size = expected;
    return 0;
}
