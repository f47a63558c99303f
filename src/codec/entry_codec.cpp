// Encoding side of the entry pipeline and the size equations shared with the
// decoder. Layers run innermost first: SHA-256, lzip or store, CRC-16, BCH,
// Reed-Solomon. Each intermediate buffer is released as soon as the next
// layer has consumed it.
#include "codec/entry_codec.h"

#include <cstring>

#include "bch/bch.h"
#include "codec/crc16.h"
#include "codec/lz_stage.h"
#include "codec/parallel_codes.h"
#include "codec/sha256.h"
#include "rs/rs.h"
#include "util/alloc.h"

static_assert(sizeof(std::size_t) == sizeof(uint64_t), "entry sizes are 64-bit in memory");

namespace {

constexpr int MAX_LEVEL = 9;
constexpr int MAX_RS_LEVEL = 4;

// The blob and what was decided on the way to it.
struct Blob {
    MallocPtr<uint8_t> data;
    uint64_t size = 0;
    const BchPoly* poly = nullptr;  // null: no BCH layer
    int level_used = 0;
    uint8_t sha256[SHA256_DIGEST_SIZE] = {};
    uint16_t crc16 = 0;
};

// The BCH-coded blob (or the blob itself) and the blob's facts.
struct Payload {
    MallocPtr<uint8_t> data;
    uint64_t size = 0;
    Blob blob;  // blob.data is empty once the payload owns the bytes
};

const BchPoly* choose_bch_code(uint64_t blob_size, const EncodeSettings& settings, bool* ok)
{
    *ok = true;
    if (settings.pinned_poly != nullptr)
        return settings.pinned_poly;
    if (settings.bch_t <= 0)
        return nullptr;
    const uint32_t t = static_cast<uint32_t>(settings.bch_t);
    if (const BchPoly* poly = bch_auto_poly(blob_size, t))
        return poly;
    // Too large for one codeword of any code with this t: the m = 22 code,
    // spread over several codewords. A t without a column has no code at all.
    const BchPoly* fallback = bch_fallback_poly(t);
    *ok = fallback != nullptr;
    return fallback;
}

int compress_or_store(const uint8_t* content, uint64_t length, const EncodeSettings& settings,
                      Blob* blob)
{
    blob->level_used = settings.level;
    sha256_compute(content, length, blob->sha256);
    if (settings.level != 0) {
        uint8_t* packed = nullptr;
        uint64_t packed_size = 0;
        if (lz_compress_buffer(content, length, settings.level, &packed, &packed_size) != 0)
            return -1;
        MallocPtr<uint8_t> owner(packed);
        if (packed_size < length) {
            blob->data = std::move(owner);
            blob->size = packed_size;
        }
    }
    if (!blob->data) {
        blob->data.reset(static_cast<uint8_t*>(alloc_or_die(length)));
        if (length > 0)
            std::memcpy(blob->data.get(), content, length);
        blob->size = length;
        blob->level_used = 0;
    }
    bool ok = false;
    blob->poly = choose_bch_code(blob->size, settings, &ok);
    if (!ok) {
        blob->data.reset();
        return -1;
    }
    blob->crc16 = crc16_compute(blob->data.get(), blob->size);
    return 0;
}

int bch_encode_stage(const uint8_t* content, uint64_t length, const EncodeSettings& settings,
                     Payload* payload)
{
    if (compress_or_store(content, length, settings, &payload->blob) != 0)
        return -1;
    Blob& blob = payload->blob;
    if (blob.poly == nullptr) {
        payload->data = std::move(blob.data);
        payload->size = blob.size;
        return 0;
    }
    const uint64_t expected = bch_encoded_size(blob.size, blob.poly);
    if (expected == UINT64_MAX) {
        blob.data.reset();
        return -1;
    }
    MallocPtr<uint8_t> coded(static_cast<uint8_t*>(alloc_or_die(expected)));
    const int64_t written = bch_encode_parallel(blob.data.get(), blob.size, blob.poly, coded.get());
    blob.data.reset();
    if (written < 0 || static_cast<uint64_t>(written) != expected)
        return -1;
    payload->data = std::move(coded);
    payload->size = expected;
    return 0;
}

}  // namespace

uint64_t entry_payload_size(uint64_t blob_size, const BchPoly* poly)
{
    if (poly == nullptr)
        return blob_size;
    return bch_encoded_size(blob_size, poly);  // saturates at UINT64_MAX
}

uint64_t entry_stored_size(uint64_t blob_size, const BchPoly* poly, int rs_level)
{
    if (rs_level < 0 || rs_level > MAX_RS_LEVEL)
        return ENTRY_SIZE_INVALID;
    const uint64_t payload_size = entry_payload_size(blob_size, poly);
    if (payload_size == ENTRY_SIZE_INVALID)
        return ENTRY_SIZE_INVALID;
    const int parity = rs_parity_for_level(static_cast<unsigned>(rs_level));
    if (parity == 0)
        return payload_size;
    return rs_encoded_size(payload_size, parity);  // saturates at UINT64_MAX
}

int encode_entry(const uint8_t* content, uint64_t length, const EncodeSettings& settings,
                 EncodedEntry* out)
{
    if (settings.rs_level < 0 || settings.rs_level > MAX_RS_LEVEL)
        return -1;
    if (settings.level < 0 || settings.level > MAX_LEVEL)
        return -1;
    const int parity = rs_parity_for_level(static_cast<unsigned>(settings.rs_level));
    Payload payload;
    if (bch_encode_stage(content, length, settings, &payload) != 0)
        return -1;

    MallocPtr<uint8_t> stored;
    uint64_t stored_size = 0;
    if (parity == 0) {
        stored = std::move(payload.data);
        stored_size = payload.size;
    } else {
        const uint64_t expected = rs_encoded_size(payload.size, parity);
        if (expected == UINT64_MAX)
            return -1;
        stored.reset(static_cast<uint8_t*>(alloc_or_die(expected)));
        stored_size = rs_encode_parallel(payload.data.get(), payload.size, parity, stored.get());
        payload.data.reset();
        if (stored_size != expected)
            return -1;
    }

    const Blob& blob = payload.blob;
    out->stored = stored.release();
    out->stored_size = stored_size;
    out->blob_size = blob.size;
    out->bch_poly_id = blob.poly ? blob.poly->id : 0;
    out->bch_applied = blob.poly != nullptr;
    out->level_used = blob.level_used;
    std::memcpy(out->sha256, blob.sha256, sizeof out->sha256);
    out->crc16 = blob.crc16;
    return 0;
}
