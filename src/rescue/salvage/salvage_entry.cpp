#include "rescue/salvage/salvage_entry.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "archive/entry_coding.h"
#include "codec/entry_codec.h"
#include "codec/entry_stream.h"
#include "rs/rs.h"
#include "util/byte_channel.h"
#include "util/memory_budget.h"
#include "util/thread_pool.h"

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
// compared with the bytes the damaged file holds at the same place. A
// window's pieces are read, compared and written on the worker threads, each
// into its own place, so the output is the same for every thread count.
struct RebuiltSink {
    static constexpr uint64_t PIECE = uint64_t{1} << 20;

    const SalvageSource* source = nullptr;
    SalvageOutput* output = nullptr;
    const EntryRecord* record = nullptr;
    uint64_t data_offset = 0;    // of the stored data in the source
    uint64_t written = 0;
    uint64_t corrected = 0;
    std::vector<uint8_t> read;   // the source's bytes for the window at hand
    std::string problem;         // a failed write
    int read_error = 0;          // errno of a failed read of the source

    // Starts over (the decode went back to its first byte).
    void restart()
    {
        written = 0;
        corrected = 0;
    }

    bool take(const uint8_t* bytes, uint64_t count)
    {
        if (count > record->stored_size - std::min(written, record->stored_size))
            return false;  // more than the header's size: refused by the caller
        read.resize(count);
        const uint64_t pieces = (count + PIECE - 1) / PIECE;
        std::vector<uint64_t> differing(pieces, 0);
        std::vector<int> read_errors(pieces, 0);
        std::vector<std::string> problems(pieces);
        std::atomic<bool> ok{true};
        parallel_for(pieces, [&](uint64_t i) {
            const uint64_t at = i * PIECE, n = std::min(PIECE, count - at);
            if (!read_source_at(*source, data_offset + written + at, read.data() + at, n, &read_errors[i]) ||
                !output_write_stored(output, *record, written + at, bytes + at, n, &problems[i])) {
                ok = false;
                return;
            }
            differing[i] = differing_bytes(read.data() + at, bytes + at, n);
        });
        if (!ok) {
            for (uint64_t i = 0; i < pieces; ++i) {
                if (read_errors[i] != 0 && read_error == 0)
                    read_error = read_errors[i];
                if (!problems[i].empty() && problem.empty())
                    problem = problems[i];
            }
            return false;
        }
        for (uint64_t n : differing)
            corrected += n;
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

// The blob read through read, encoded again into the sink.
StreamStatus rebuild_stored(const BlobRead& read, const EncodeSettings& settings, RebuiltSink* sink)
{
    BlobInput input;
    input.read = read;
    StoredFacts facts;
    return encode_stored_stream(
        input, settings, false, [sink](const uint8_t* bytes, uint64_t count) { return sink->take(bytes, count); },
        &facts);
}

// The rebuilt stored bytes of a blob, encoded on a thread of the caller's
// own while the blob is pushed in: for stored content, which is its own
// blob, the content the decoder writes is encoded again as it comes, so that
// it needs no spool. A decode that starts over starts the encoder over.
class ContentRebuild {
public:
    ContentRebuild(const EncodeSettings& settings, RebuiltSink* sink) : settings_(settings), sink_(sink) {}
    ContentRebuild(const ContentRebuild&) = delete;
    ContentRebuild& operator=(const ContentRebuild&) = delete;
    ~ContentRebuild() { stop(); }

    void start()
    {
        channel_ = std::make_unique<ByteChannel>();
        status_ = StreamStatus::ok;
        thread_ = std::thread([this] { encode(); });
    }
    bool write(const uint8_t* bytes, uint64_t count) { return channel_->push(bytes, count); }
    bool restart()
    {
        stop();
        sink_->restart();
        start();
        return true;
    }
    // Every byte pushed: the encoder's status once it has written the rest.
    StreamStatus finish()
    {
        channel_->close();
        thread_.join();
        return status_;
    }
    void stop()
    {
        if (!thread_.joinable())
            return;
        channel_->abort();
        thread_.join();
    }

private:
    void encode()
    {
        ByteChannel* channel = channel_.get();
        auto pull = [channel](uint64_t, uint8_t* out, uint64_t count, uint64_t* got) {
            return channel->pull(out, count, got);  // the encoder reads in order
        };
        status_ = rebuild_stored(pull, settings_, sink_);
        channel->reader_done();
    }

    const EncodeSettings& settings_;
    RebuiltSink* sink_;
    std::unique_ptr<ByteChannel> channel_;
    std::thread thread_;
    StreamStatus status_ = StreamStatus::ok;
};

// The entry's coding parameters, checked against its stored size: false when
// they disagree.
bool coding_of(const EntryRecord& record, EntryCodingParams* params)
{
    *params = coding_params_of(record);
    const BchPoly* poly = params->bch_flag ? bch_poly_by_id(params->bch_poly_id) : nullptr;
    return entry_stored_size(record.blob_size, poly, record.rs_level) == record.stored_size;
}

uint64_t data_offset_of(const FoundEntry& entry)
{
    return entry.offset + ENTRY_HEADER_SIZE + entry.path_length;
}

// What a decode that succeeded or not (too_long: its content ran past the
// header's orig_size) with length bytes of content says of the entry.
RestoreResult decode_verdict(bool ok, bool too_long, uint64_t length, const EntryRecord& record)
{
    if (too_long)
        return RestoreResult::size_mismatch;
    if (!ok)
        return RestoreResult::beyond_repair;
    return length == record.orig_size ? RestoreResult::restored : RestoreResult::size_mismatch;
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

// The probe reads this many Reed-Solomon blocks first, four times as many
// at each step after, up to PROBE_BLOCKS in all: a candidate that fails at
// once costs a few blocks, and one whose codes hold is left to the restore.
constexpr uint64_t PROBE_FIRST_BLOCKS = 4;
constexpr uint64_t PROBE_BLOCKS = 256;
constexpr uint8_t LZIP_MAGIC[4] = {'L', 'I', 'Z', 'P'};

bool lacks_lzip_magic(const uint8_t* blob)
{
    return std::memcmp(blob, LZIP_MAGIC, sizeof LZIP_MAGIC) != 0;
}

}  // namespace

EntryProbe probe_entry(SalvageSource* source, const FoundEntry& entry)
{
    EntryProbe probe;
    EntryCodingParams params;
    if (!coding_of(entry.record, &params)) {
        probe.verdict = RestoreResult::sizes_disagree;
        return probe;
    }
    // Both decoders check the CRC-16 and then decompress: a blob that does
    // not begin with the magic fails either way.
    const bool magic_decides = params.level != 0 && !params.bch_flag && params.blob_size >= sizeof LZIP_MAGIC;
    const uint64_t data_offset = data_offset_of(entry);
    const int parity = rs_parity_for_level(static_cast<unsigned>(params.rs_level));
    if (parity == 0) {
        if (!magic_decides)
            return probe;
        uint8_t head[sizeof LZIP_MAGIC];
        if (!read_source(source, data_offset, head, sizeof head)) {
            probe.verdict = RestoreResult::read_error;
            return probe;
        }
        probe.examined = sizeof head;
        if (lacks_lzip_magic(head))
            probe.verdict = RestoreResult::beyond_repair;
        return probe;
    }
    const uint64_t k = RS_BLOCK_SIZE - static_cast<uint64_t>(parity);
    // coding_of has matched the stored size to these sizes.
    const uint64_t payload =
        entry_payload_size(params.blob_size, params.bch_flag ? bch_poly_by_id(params.bch_poly_id) : nullptr);
    const uint64_t blocks = (payload + k - 1) / k;
    std::vector<uint8_t> stored;
    uint8_t data[RS_BLOCK_SIZE];
    uint64_t block = 0;
    for (uint64_t step = PROBE_FIRST_BLOCKS; block < blocks && block < PROBE_BLOCKS; step *= 4) {
        const uint64_t last = std::min({blocks, block + step, PROBE_BLOCKS});
        const uint64_t from = block * RS_BLOCK_SIZE;
        const uint64_t to = std::min(entry.record.stored_size, last * RS_BLOCK_SIZE);
        stored.resize(to - from);
        if (!read_source(source, data_offset + from, stored.data(), to - from)) {
            probe.verdict = RestoreResult::read_error;
            return probe;
        }
        probe.examined = to;
        for (; block < last; ++block) {
            const uint64_t d = std::min(k, payload - block * k);
            const uint8_t* at = stored.data() + (block * RS_BLOCK_SIZE - from);
            if (rs_decode_block(at, static_cast<int>(d + static_cast<uint64_t>(parity)), static_cast<int>(d), parity,
                                data, nullptr) != 0 ||
                (block == 0 && magic_decides && lacks_lzip_magic(data))) {
                probe.verdict = RestoreResult::beyond_repair;
                return probe;
            }
        }
    }
    return probe;
}

RestoreResult restore_entry_whole(const SalvageSource& source, const FoundEntry& entry, RestoredWhole* out)
{
    *out = RestoredWhole{};
    const EntryRecord& record = entry.record;
    const uint64_t data_offset = data_offset_of(entry);
    EntryCodingParams params;
    if (!coding_of(record, &params))
        return RestoreResult::sizes_disagree;
    params.keep_blob = true;

    // check_header_* has bounded stored_size by the bytes in the file.
    MallocPtr<uint8_t> read(static_cast<uint8_t*>(alloc_or_die(record.stored_size)));
    if (!read_source_at(source, data_offset, read.get(), record.stored_size, &out->read_error))
        return RestoreResult::read_error;
    DecodedEntry decoded;
    Crc16Report unused;  // the report line names the failure; a CRC-16 line would only repeat it
    const int status = decode_entry(read.get(), record.stored_size, params, &decoded, &unused);
    const RestoreResult verdict = decode_verdict(status == 0, status == DECODE_TOO_LONG, decoded.length, record);
    if (verdict != RestoreResult::restored)
        return verdict;
    uint64_t stored_size = 0;
    if (encode_entry_blob(decoded.blob.get(), params, &out->stored, &stored_size) != 0)
        return RestoreResult::sizes_disagree;
    if (stored_size != record.stored_size)
        return RestoreResult::sizes_disagree;
    out->corrected_bytes = differing_bytes(read.get(), out->stored.get(), stored_size);
    return RestoreResult::restored;
}

RestoreResult restore_entry(SalvageSource* source, const FoundEntry& entry, SalvageOutput* output,
                            RestoredEntry* out, const ProgressReporter& progress)
{
    *out = RestoredEntry{};
    const EntryRecord& record = entry.record;
    const uint64_t data_offset = data_offset_of(entry);
    if ((record.flags & ENTRY_FLAG_DIR) != 0)
        return copy_directory(source, entry, data_offset, output, out);

    EntryCodingParams params;
    if (!coding_of(record, &params))
        return RestoreResult::sizes_disagree;
    // Stored content is its own blob: rebuilt from the content as it is
    // written. A compressed blob is spooled by the decoder anyway, and handed
    // over from there once verified.
    const bool stored_content = params.level == 0;
    params.keep_blob = output != nullptr && !stored_content;

    // check_header_* has bounded stored_size by the bytes in the file.
    auto read = [source, data_offset, &progress](uint64_t offset, uint8_t* into, uint64_t count) {
        if (!read_source(source, data_offset + offset, into, count))
            return false;
        report_reach(progress, data_offset + offset + count);
        return true;
    };
    RebuiltSink rebuilt;
    rebuilt.source = source;
    rebuilt.output = output;
    rebuilt.record = &record;
    rebuilt.data_offset = data_offset;
    StreamStatus encoded = StreamStatus::ok;
    const EncodeSettings settings = settings_of(params);
    ContentRebuild rebuild(settings, &rebuilt);
    ContentSink sink;
    if (output != nullptr && stored_content) {
        rebuild.start();
        sink.write = [&rebuild](const uint8_t* bytes, uint64_t count) { return rebuild.write(bytes, count); };
        sink.restart = [&rebuild] { return rebuild.restart(); };
    } else if (output != nullptr) {
        sink.blob = [&rebuilt, &encoded, &settings](const BlobRead& blob) {
            encoded = rebuild_stored(blob, settings, &rebuilt);
            return encoded == StreamStatus::ok;
        };
    }
    EntryStreamLimits limits;
    limits.memory = memory_budget();
    limits.spool_memory = std::min(limits.spool_memory, limits.memory / 4);
    StreamDecoded decoded;
    Crc16Report unused;  // the report line names the failure; a CRC-16 line would only repeat it
    const DecodeStatus status = decode_entry_stream(read, record.stored_size, params, limits, sink, &decoded, &unused);
    if (output != nullptr && stored_content) {
        if (status == DecodeStatus::ok)
            encoded = rebuild.finish();
        else
            rebuild.stop();
    }
    if (rebuilt.read_error != 0 && source->error == 0)
        source->error = rebuilt.read_error;
    if (status == DecodeStatus::read_failed || source->error != 0)
        return RestoreResult::read_error;
    const RestoreResult verdict =
        decode_verdict(status == DecodeStatus::ok, status == DecodeStatus::too_long, decoded.length, record);
    if (verdict != RestoreResult::restored || output == nullptr)
        return verdict;
    if (!rebuilt.problem.empty()) {
        out->write_problem = rebuilt.problem;
        return RestoreResult::write_error;
    }
    if (encoded != StreamStatus::ok || rebuilt.written != record.stored_size)
        return RestoreResult::sizes_disagree;
    out->corrected_bytes = rebuilt.corrected;
    return RestoreResult::restored;
}
