#include "rescue/salvage_entry.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/entry_coding.h"
#include "codec/entry_codec.h"
#include "codec/entry_stream.h"
#include "util/memory_budget.h"
#include "util/progress.h"

namespace {

// Directory bytes are copied through a buffer of this size.
constexpr uint64_t COPY_BYTES = uint64_t{1} << 20;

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

// Where the rebuilt stored bytes go, in order: into the output, each piece
// compared with the bytes the damaged file holds at the same place.
struct RebuiltSink {
    SalvageSource* source = nullptr;
    SalvageOutput* output = nullptr;
    const EntryRecord* record = nullptr;
    uint64_t data_offset = 0;    // of the stored data in the source
    uint64_t written = 0;
    uint64_t corrected = 0;
    std::vector<uint8_t> read;   // the source's bytes for the piece at hand
    std::string problem;         // a failed write

    bool take(const uint8_t* bytes, uint64_t count)
    {
        if (count > record->stored_size - std::min(written, record->stored_size))
            return false;  // more than the header's size: refused by the caller
        read.resize(count);
        if (!read_source(source, data_offset + written, read.data(), count))
            return false;
        corrected += differing_bytes(read.data(), bytes, count);
        if (!output_write_stored(output, *record, written, bytes, count, &problem))
            return false;
        written += count;
        return true;
    }
};

EncodeSettings settings_of(const EntryCodingParams& params)
{
    EncodeSettings settings;
    settings.level = 0;  // the blob is coded as it is
    settings.rs_level = params.rs_level;
    settings.bch_t = 0;
    settings.pinned_poly = params.bch_flag ? bch_poly_by_id(params.bch_poly_id) : nullptr;
    return settings;
}

RestoreResult copy_directory(SalvageSource* source, const FoundEntry& entry, uint64_t data_offset,
                             SalvageOutput* output, RestoredEntry* out)
{
    std::vector<uint8_t> buffer(std::min(COPY_BYTES, std::max<uint64_t>(1, entry.record.stored_size)));
    for (uint64_t at = 0; at < entry.record.stored_size; at += buffer.size()) {
        const uint64_t count = std::min<uint64_t>(buffer.size(), entry.record.stored_size - at);
        if (!read_source(source, data_offset + at, buffer.data(), count))
            return RestoreResult::read_error;
        if (output != nullptr &&
            !output_write_stored(output, entry.record, at, buffer.data(), count, &out->write_problem))
            return RestoreResult::write_error;
    }
    return RestoreResult::restored;
}

}  // namespace

RestoreResult restore_entry(SalvageSource* source, const FoundEntry& entry, SalvageOutput* output,
                            RestoredEntry* out)
{
    *out = RestoredEntry{};
    const EntryRecord& record = entry.record;
    const uint64_t data_offset = entry.offset + ENTRY_HEADER_SIZE + entry.path_length;
    if ((record.flags & ENTRY_FLAG_DIR) != 0)
        return copy_directory(source, entry, data_offset, output, out);

    EntryCodingParams params = coding_params_of(record);
    params.keep_blob = output != nullptr;
    const BchPoly* poly = params.bch_flag ? bch_poly_by_id(params.bch_poly_id) : nullptr;
    if (entry_stored_size(record.blob_size, poly, record.rs_level) != record.stored_size)
        return RestoreResult::sizes_disagree;

    // check_header_* has bounded stored_size by the bytes in the file.
    auto read = [source, data_offset](uint64_t offset, uint8_t* into, uint64_t count) {
        if (!read_source(source, data_offset + offset, into, count))
            return false;
        progress_reach(data_offset + offset + count);
        return true;
    };
    RebuiltSink rebuilt;
    rebuilt.source = source;
    rebuilt.output = output;
    rebuilt.record = &record;
    rebuilt.data_offset = data_offset;
    StreamStatus encoded = StreamStatus::ok;
    const EncodeSettings settings = settings_of(params);
    ContentSink sink;
    if (output != nullptr) {
        sink.blob = [&rebuilt, &encoded, &settings](const BlobRead& blob) {
            BlobInput input;
            input.read = blob;
            StoredFacts facts;
            encoded = encode_stored_stream(
                input, settings, false,
                [&rebuilt](const uint8_t* bytes, uint64_t count) { return rebuilt.take(bytes, count); },
                &facts);
            return encoded == StreamStatus::ok;
        };
    }
    EntryStreamLimits limits;
    limits.memory = memory_budget();
    limits.spool_memory = std::min(limits.spool_memory, limits.memory / 4);
    StreamDecoded decoded;
    Crc16Report unused;  // the report line names the failure; a CRC-16 line would only repeat it
    const DecodeStatus status = decode_entry_stream(read, record.stored_size, params, limits, sink, &decoded, &unused);
    if (status == DecodeStatus::read_failed || source->error != 0)
        return RestoreResult::read_error;
    if (status == DecodeStatus::too_long)
        return RestoreResult::size_mismatch;
    if (status != DecodeStatus::ok)
        return RestoreResult::beyond_repair;
    if (decoded.length != record.orig_size)
        return RestoreResult::size_mismatch;
    if (output == nullptr)
        return RestoreResult::restored;
    if (!rebuilt.problem.empty()) {
        out->write_problem = rebuilt.problem;
        return RestoreResult::write_error;
    }
    if (encoded != StreamStatus::ok || rebuilt.written != record.stored_size)
        return RestoreResult::sizes_disagree;
    out->corrected_bytes = rebuilt.corrected;
    return RestoreResult::restored;
}
