#include "rescue/salvage_entry.h"

#include <cstring>

#include "archive/entry_coding.h"
#include "codec/entry_codec.h"

namespace {

// Nearly always the bytes agree: whole stretches are compared at memcmp's
// speed, and only one that differs is counted byte by byte.
uint64_t differing_bytes(const uint8_t* a, const uint8_t* b, uint64_t length)
{
    constexpr uint64_t STRETCH = 4096;
    uint64_t count = 0;
    for (uint64_t at = 0; at < length; at += STRETCH) {
        const uint64_t n = length - at < STRETCH ? length - at : STRETCH;
        if (std::memcmp(a + at, b + at, n) == 0)
            continue;
        for (uint64_t i = at; i < at + n; ++i)
            count += a[i] != b[i];
    }
    return count;
}

}  // namespace

RestoreResult restore_entry(SalvageSource* source, const FoundEntry& entry, RestoredEntry* out)
{
    *out = RestoredEntry{};
    const EntryRecord& record = entry.record;
    const uint64_t data_offset = entry.offset + ENTRY_HEADER_SIZE + entry.path_length;
    const bool is_dir = (record.flags & ENTRY_FLAG_DIR) != 0;

    EntryCodingParams params = coding_params_of(record);
    params.keep_blob = true;
    if (!is_dir) {
        const BchPoly* poly = params.bch_flag ? bch_poly_by_id(params.bch_poly_id) : nullptr;
        if (entry_stored_size(record.blob_size, poly, record.rs_level) != record.stored_size)
            return RestoreResult::sizes_disagree;
    }

    // check_header_* has bounded stored_size by the bytes in the file.
    MallocPtr<uint8_t> read(static_cast<uint8_t*>(alloc_or_die(record.stored_size)));
    if (!read_source(source, data_offset, read.get(), record.stored_size))
        return RestoreResult::read_error;
    if (is_dir) {
        out->stored = std::move(read);
        return RestoreResult::restored;
    }

    // The report line names its failure; a CRC-16 line would only repeat it.
    DecodedEntry decoded;
    Crc16Report unused;
    const int status = decode_entry_quiet(read.get(), record.stored_size, params, &decoded, &unused);
    MallocPtr<uint8_t> blob(decoded.blob);
    std::free(decoded.content);
    if (status == DECODE_TOO_LONG)
        return RestoreResult::size_mismatch;
    if (status != 0)
        return RestoreResult::beyond_repair;
    if (decoded.length != record.orig_size)
        return RestoreResult::size_mismatch;

    uint8_t* stored = nullptr;
    uint64_t stored_size = 0;
    if (encode_entry_blob(blob.get(), params, &stored, &stored_size) != 0)
        return RestoreResult::sizes_disagree;
    MallocPtr<uint8_t> rebuilt(stored);
    blob.reset();
    if (stored_size != record.stored_size)
        return RestoreResult::sizes_disagree;
    out->stored = std::move(rebuilt);
    out->corrected_bytes = differing_bytes(read.get(), out->stored.get(), stored_size);
    return RestoreResult::restored;
}
