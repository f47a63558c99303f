// The stored data of a verified blob, built again with the coding
// parameters an entry header names: BCH (when the flag is set), then
// Reed-Solomon. Both encoders are deterministic, so the result is the stored
// data the entry was written with.
#include <cstring>

#include "bch/bch.h"
#include "codec/entry_codec.h"
#include "rs/rs.h"
#include "util/alloc.h"

int encode_entry_blob(const uint8_t* blob, const EntryCodingParams& params, uint8_t** stored,
                      uint64_t* stored_size)
{
    *stored = nullptr;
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
        if (bch_encode(blob, params.blob_size, poly, payload.get()) != static_cast<int64_t>(payload_size))
            return -1;
        payload_bytes = payload.get();
    }
    if (parity == 0) {
        if (!payload) {
            payload.reset(static_cast<uint8_t*>(alloc_or_die(payload_size)));
            if (payload_size > 0)
                std::memcpy(payload.get(), blob, payload_size);
        }
        *stored = payload.release();
        *stored_size = payload_size;
        return 0;
    }
    MallocPtr<uint8_t> out(static_cast<uint8_t*>(alloc_or_die(expected)));
    if (rs_encode(payload_bytes, payload_size, parity, out.get()) != expected)
        return -1;
    *stored = out.release();
    *stored_size = expected;
    return 0;
}
