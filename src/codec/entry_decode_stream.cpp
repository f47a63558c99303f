// The decoder for stored data of any size. The plain route runs window by
// window: read the next stored window, Reed-Solomon this one, BCH the one
// before (its codewords run on across window ends; the unfinished one is
// carried into the headroom before the next window), and pass the blob of
// the one before that on, each step's pieces in parallel (a blob whose
// members are decoded from where BCH puts it is passed on right after BCH,
// within the step). It can only ever confirm content: whatever it cannot
// confirm is decoded again from scratch by decode_entry, whose verdict and
// messages are then the answer.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_decoder.h"
#include "bch/bch_search.h"
#include "codec/crc16.h"
#include "codec/decode_pieces.h"
#include "codec/entry_stream.h"
#include "codec/lz_stage.h"
#include "codec/parallel_codes.h"
#include "codec/sha256.h"
#include "rs/rs.h"
#include "util/alloc.h"
#include "util/spool.h"
#include "util/thread_pool.h"

namespace {

constexpr uint64_t WINDOW_TARGET = uint64_t{8} << 20;
constexpr uint64_t PIECE_BYTES = uint64_t{256} << 10;

// Stored bytes per window: two pieces for every thread, within 1 and 8 MiB.
// The seven window buffers of a decode are touched fresh once each: few
// threads need no more than they can keep busy.
uint64_t window_target()
{
    const uint64_t busy = 2 * PIECE_BYTES * static_cast<uint64_t>(thread_count());
    return std::clamp(busy, uint64_t{1} << 20, WINDOW_TARGET);
}

constexpr uint64_t MIN_CONTENT_WINDOW = uint64_t{32} << 20;

// Content decompressed ahead of the sink: two members for every thread
// keep them all busy while the sink takes the oldest, and the memory
// stays bounded by bytes, whatever the size of the file (within a quarter
// of the memory the decode may use).
uint64_t content_window(const EntryStreamLimits& limits, int level)
{
    const uint64_t busy = 2 * static_cast<uint64_t>(thread_count()) * lz_member_span(level);
    return std::max(MIN_CONTENT_WINDOW, std::min(busy, limits.memory / 4));
}

enum class Route { verified, fallback, corrupt, too_long, read_failed };

// Bytes [offset, offset + count) of the spooled blob with the length bytes
// of piece (a candidate codeword's data) laid over it at at.
bool read_overlaid(const Spool& spool, uint64_t at, const uint8_t* piece, uint64_t length, uint64_t offset,
                   uint8_t* into, uint64_t count)
{
    if (!spool.read(offset, into, count))
        return false;
    const uint64_t from = std::max(offset, at), to = std::min(offset + count, at + length);
    if (from < to)
        std::memcpy(into + (from - offset), piece + (from - at), to - from);
    return true;
}

class DecodePipeline {
public:
    // search: every codeword is decoded whatever fails, the blob as the
    // candidate search starts from (failed codewords as received) is
    // spooled, and the damaged codewords are kept for search().
    DecodePipeline(const StoredRead& read, uint64_t stored_size, const EntryCodingParams& params,
                   const EntryStreamLimits& limits, const ContentSink& sink, StreamDecoded* out,
                   Crc16Report* report, bool search = false)
        : read_(read), stored_size_(stored_size), params_(params), limits_(limits), sink_(sink),
          out_(out), report_(report), search_(search), spool_(limits.spool_memory), damaged_spool_(limits.spool_memory)
    {
    }

    Route run();
    bool spool_ok() const { return spool_ok_; }
    // After a search-mode run: the verdict of the candidate search.
    DecodeStatus search(Crc16Report* report);

private:
    bool setup();
    uint64_t stored_length(uint64_t s) const { return std::min(window_, stored_size_ - s * window_); }
    uint64_t payload_start(uint64_t s) const { return s * payload_window_; }
    uint64_t payload_length(uint64_t s) const
    {
        return std::min(payload_window_, payload_size_ - std::min(payload_size_, payload_start(s)));
    }
    uint8_t* payload_of(uint64_t s)
    {
        return parity_ == 0 ? stored_[s % 3].get() + headroom_ : payload_[s % 2].get() + headroom_;
    }
    void add_read(uint64_t s);
    void add_rs(uint64_t s);
    void add_bch(uint64_t s);
    void add_take(const uint8_t* blob, uint64_t length);
    void take_now(const uint8_t* blob, uint64_t length);
    void carry_into(uint64_t s);
    bool write(const uint8_t* bytes, uint64_t count);
    bool hash_and_write(const uint8_t* bytes, uint64_t count);
    void hand_over_blob(uint64_t at, const uint8_t* piece, uint64_t length);
    Route finish_blob();
    void keep_damaged();
    void release_windows();
    int verify(uint64_t at, const uint8_t* piece, uint64_t length);

    const StoredRead& read_;
    const uint64_t stored_size_;
    const EntryCodingParams& params_;
    const EntryStreamLimits& limits_;
    const ContentSink& sink_;
    StreamDecoded* out_;
    Crc16Report* report_;
    const bool search_;

    int parity_ = 0;
    uint64_t rs_k_ = 0;
    const BchPoly* poly_ = nullptr;
    uint64_t k_ = 0, pb_ = 0, codewords_ = 0;
    uint64_t payload_size_ = 0;
    uint64_t window_ = 0, payload_window_ = 0, windows_ = 0, headroom_ = 0;
    uint64_t next_codeword_ = 0;  // first codeword not decoded yet
    // The first codeword BCH decodes in the current step.
    uint64_t step_first_ = 0;
    const uint8_t* step_base_ = nullptr;  // coded bytes of codeword step_first_

    // Search mode: the codewords whose remainder was not zero, in order.
    struct Damaged {
        uint64_t codeword;
        bool decoded;
        uint64_t at;  // of its coded bytes in damaged_spool_
    };
    std::vector<std::vector<Damaged>> piece_damage_;
    std::vector<Damaged> damaged_;
    bool any_failed_ = false;

    MallocPtr<uint8_t> stored_[3];
    MallocPtr<uint8_t> payload_[2];
    MallocPtr<uint8_t> blob_[2];
    uint64_t blob_lengths_[2] = {};
    // The whole blob, when its members are decoded early from where BCH
    // puts it (then blob_ is not used).
    MallocPtr<uint8_t> whole_blob_;

    std::vector<std::function<void()>> items_;
    CorrectionTally rs_, bch_;
    std::atomic<bool> read_failed_{false};
    std::atomic<int> read_error_{0};
    uint16_t crc_ = 0xFFFF;
    Sha256Context sha_;
    Spool spool_;
    Spool damaged_spool_;
    // Members decoded while the blob is still coming (their tasks use
    // buffers of their own).
    LzEarly early_;
    bool spool_ok_ = true;
    bool sink_ok_ = true;
    uint64_t blob_taken_ = 0;
};

bool DecodePipeline::setup()
{
    parity_ = rs_parity_for_level(static_cast<unsigned>(params_.rs_level));
    rs_k_ = RS_BLOCK_SIZE - static_cast<uint64_t>(parity_);
    if (params_.bch_flag) {
        poly_ = bch_poly_by_id(params_.bch_poly_id);
        k_ = bch_data_bytes(poly_);
        pb_ = bch_parity_bytes(poly_);
        codewords_ = params_.blob_size == 0 ? 1 : params_.blob_size / k_ + (params_.blob_size % k_ != 0);
        headroom_ = k_ + pb_;
    }
    payload_size_ = entry_payload_size(params_.blob_size, poly_);
    const uint64_t target = window_target();
    window_ = parity_ > 0 ? target / RS_BLOCK_SIZE * RS_BLOCK_SIZE : target;
    payload_window_ = parity_ > 0 ? window_ / RS_BLOCK_SIZE * rs_k_ : window_;
    windows_ = std::max<uint64_t>(1, stored_size_ / window_ + (stored_size_ % window_ != 0));
    const uint64_t first = std::min(window_, stored_size_);
    const uint64_t payload_first = std::min(payload_window_, payload_size_);
    for (MallocPtr<uint8_t>& buffer : stored_)
        buffer.reset(static_cast<uint8_t*>(alloc_or_die(first + (parity_ == 0 ? headroom_ : 0))));
    if (parity_ > 0) {
        for (MallocPtr<uint8_t>& buffer : payload_)
            buffer.reset(static_cast<uint8_t*>(alloc_or_die(payload_first + headroom_)));
    }
    // Content longer than a member's span comes in several members, which
    // other threads decode while this blob is still being corrected: from
    // the blob itself, kept whole for them, when it is small beside the
    // content they may decode ahead (which bounds the memory either way).
    const bool early = params_.level != 0 && !search_ && thread_count() > 1 &&
                       params_.max_content_length != UINT64_MAX &&
                       lz_member_count(params_.max_content_length, params_.level) > 1;
    if (early && poly_ != nullptr && params_.blob_size <= content_window(limits_, params_.level) / 4)
        whole_blob_.reset(static_cast<uint8_t*>(alloc_or_die(params_.blob_size + 1)));
    if (poly_ != nullptr && !whole_blob_) {
        for (MallocPtr<uint8_t>& buffer : blob_)
            buffer.reset(static_cast<uint8_t*>(alloc_or_die(payload_first + headroom_)));
    }
    if (params_.level == 0)
        sha256_init(&sha_);
    else if (early)
        early_ = lz_early_start(content_window(limits_, params_.level), params_.level, params_.blob_size,
                                params_.max_content_length, limits_.spool_memory, whole_blob_.get());
    return true;
}

// In pieces, so that a step waits for no single long read.
void DecodePipeline::add_read(uint64_t s)
{
    constexpr uint64_t READ_PIECE = 4 * PIECE_BYTES;
    uint8_t* into = stored_[s % 3].get() + (parity_ == 0 ? headroom_ : 0);
    const uint64_t start = s * window_, length = stored_length(s);
    for (uint64_t at = 0; at < length; at += READ_PIECE) {
        const uint64_t offset = start + at, count = std::min(READ_PIECE, length - at);
        items_.push_back([this, into = into + at, offset, count] {
            if (!read_(offset, into, count)) {
                read_error_ = errno;
                read_failed_ = true;
            }
        });
    }
}

void DecodePipeline::add_rs(uint64_t s)
{
    const uint8_t* in = stored_[s % 3].get();
    uint8_t* out = payload_[s % 2].get() + headroom_;
    const uint64_t data = payload_length(s);
    const uint64_t blocks = data / rs_k_ + (data % rs_k_ != 0);
    const std::vector<uint64_t> starts = split_units(blocks, RS_BLOCK_SIZE, PIECE_BYTES);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        const uint64_t first = starts[i];
        const uint64_t bytes = std::min(data, starts[i + 1] * rs_k_) - first * rs_k_;
        items_.push_back([this, in, out, first, bytes] {
            int count = 0;
            const bool decoded = rs_decode(in + first * RS_BLOCK_SIZE, rs_encoded_size(bytes, parity_), bytes,
                                           parity_, out + first * rs_k_, &count) == 0;
            rs_.add(decoded ? count : -1);
        });
    }
}

// The codewords of window s that end inside it (all that are left, for the
// last window), read from just before the window where the carry sits.
void DecodePipeline::add_bch(uint64_t s)
{
    const uint64_t end = payload_start(s) + payload_length(s);
    const uint64_t cw = k_ + pb_;
    uint64_t last = end == payload_size_ ? codewords_ : std::min(codewords_, end / cw);
    step_first_ = next_codeword_;
    const uint8_t* base = payload_of(s) - (payload_start(s) - next_codeword_ * cw);
    const uint64_t blob_from = next_codeword_ * k_;
    uint8_t* out = whole_blob_ ? whole_blob_.get() + blob_from : blob_[s % 2].get();
    const uint64_t blob_to = std::min(params_.blob_size, last * k_);
    blob_lengths_[s % 2] = last > next_codeword_ ? blob_to - blob_from : 0;
    const std::vector<uint64_t> starts = split_units(last - next_codeword_, cw, PIECE_BYTES);
    step_base_ = base;
    if (search_)
        piece_damage_.assign(starts.size() - 1, {});
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        const uint64_t first = starts[i], stop = starts[i + 1];
        const uint64_t data = std::min(params_.blob_size, (next_codeword_ + stop) * k_) - blob_from - first * k_;
        if (search_) {
            const uint64_t from = next_codeword_;
            items_.push_back([this, base, out, first, stop, from, cw, i] {
                for (uint64_t q = first; q < stop; ++q) {
                    const uint64_t c = std::min(k_, params_.blob_size - (from + q) * k_);
                    const uint8_t* coded = base + q * cw;
                    int32_t count = 0;
                    const bool decoded = bch_decode_codeword(coded, c + pb_, c, poly_, out + q * k_, &count) == 0;
                    // A failed codeword keeps its received data bytes.
                    if (!decoded && c != 0)
                        std::memcpy(out + q * k_, coded, c);
                    if (decoded)
                        bch_.add(count);
                    if (!decoded || count > 0)
                        piece_damage_[i].push_back({from + q, decoded, 0});
                }
            });
            continue;
        }
        items_.push_back([this, base, out, first, data, cw] {
            int64_t count = 0;
            const bool decoded = bch_decode_span(base + first * cw, bch_encoded_size(data, poly_), data, poly_,
                                                 out + first * k_, &count) == 0;
            bch_.add(decoded ? count : -1);
        });
    }
    next_codeword_ = last;
}

// The unfinished codeword at the end of window s - 1 goes into the
// headroom before window s, so that window s reads as one run of bytes.
void DecodePipeline::carry_into(uint64_t s)
{
    const uint64_t start = payload_start(s);
    const uint64_t carried = start - next_codeword_ * (k_ + pb_);
    if (carried > 0)
        std::memcpy(payload_of(s) - carried, payload_of(s - 1) + payload_length(s - 1) - carried, carried);
}

// Decompressed content, in order, to the SHA-256 and to the sink. While the
// sink writes a long piece, the piece is hashed on another thread, so that
// the two costs overlap rather than add up.
bool DecodePipeline::hash_and_write(const uint8_t* bytes, uint64_t count)
{
    constexpr uint64_t HASH_ASIDE_MIN = uint64_t{256} << 10;
    if (!sink_ok_ || !sink_.write || params_.keep_blob || count < HASH_ASIDE_MIN || thread_count() < 2) {
        sha256_update(&sha_, bytes, count);
        return write(bytes, count);
    }
    const TaskHandle hash = start_task([this, bytes, count] { sha256_update(&sha_, bytes, count); });
    write(bytes, count);
    wait_task(hash);
    return true;
}

// With keep_blob: the verified blob, which is the spool with length bytes
// of piece over it at offset at, to the sink.
void DecodePipeline::hand_over_blob(uint64_t at, const uint8_t* piece, uint64_t length)
{
    if (!params_.keep_blob || !sink_.blob)
        return;
    const Spool& spool = spool_;
    const BlobRead read = [&spool, at, piece, length](uint64_t offset, uint8_t* into, uint64_t count,
                                                      uint64_t* got) {
        *got = 0;
        if (offset >= spool.size())
            return true;
        count = std::min(count, spool.size() - offset);
        if (!read_overlaid(spool, at, piece, length, offset, into, count))
            return false;
        *got = count;
        return true;
    };
    if (!sink_.blob(read) && out_->sink_error == 0)
        out_->sink_error = errno != 0 ? errno : EIO;
}

bool DecodePipeline::write(const uint8_t* bytes, uint64_t count)
{
    if (!sink_ok_ || !sink_.write || count == 0 || params_.keep_blob)
        return true;
    if (!sink_.write(bytes, count)) {
        out_->sink_error = errno != 0 ? errno : EIO;
        sink_ok_ = false;
    }
    return true;
}

// The blob's bytes in order go three independent ways: the CRC-16, the
// SHA-256 and the sink for stored content (which is the content), the spool
// otherwise, and also for stored content whose blob is asked for. Each way
// is an item of its own, and the long items of a step go first so that the
// pieces fill in around them.
void DecodePipeline::add_take(const uint8_t* blob, uint64_t length)
{
    blob_taken_ += length;
    std::vector<std::function<void()>> lanes;
    lanes.push_back([this, blob, length] { crc_ = crc16_update(crc_, blob, length); });
    const bool stored_content = !search_ && params_.level == 0;
    if (stored_content) {
        lanes.push_back([this, blob, length] { sha256_update(&sha_, blob, length); });
        lanes.push_back([this, blob, length] { write(blob, length); });
    }
    // Members decoded early keep their own bytes, and spool only what
    // they leave.
    if ((!stored_content && !early_) || params_.keep_blob) {
        lanes.push_back([this, blob, length] {
            if (spool_ok_ && !spool_.append(blob, length))
                spool_ok_ = false;
        });
    }
    if (early_)
        lanes.push_back([this, blob, length] { lz_early_take(early_.get(), blob, length); });
    items_.insert(items_.begin(), std::make_move_iterator(lanes.begin()), std::make_move_iterator(lanes.end()));
}



// The blob's bytes in order, when they go only to the CRC-16 and to the
// members decoded from the blob in place: both are quick, and taking them
// at once, right after BCH, starts each member a step earlier.
void DecodePipeline::take_now(const uint8_t* blob, uint64_t length)
{
    blob_taken_ += length;
    crc_ = crc16_update(crc_, blob, length);
    lz_early_take(early_.get(), blob, length);
}

Route DecodePipeline::run()
{
    setup();
    // Steps s = 0 .. windows_ + 1; window j is read at step j - 1 (the first
    // before the loop), Reed-Solomon-decoded at j, BCH-decoded at j + 1 and
    // handed on at j + 2 (one step earlier for each layer that is absent).
    const uint64_t rs_lag = parity_ > 0 ? 1 : 0;
    const uint64_t bch_lag = poly_ != nullptr ? 1 : 0;
    // whole_blob_ implies BCH, so bch_lag is 1 when taking at once.
    const bool at_once = whole_blob_ && early_ && !params_.keep_blob;
    const uint64_t take_lag = rs_lag + bch_lag - (at_once ? 1 : 0);
    items_.clear();
    add_read(0);
    parallel_for(items_.size(), [this](uint64_t i) { items_[i](); });
    for (uint64_t s = 0; s < windows_ + rs_lag + bch_lag; ++s) {
        if (read_failed_) {
            out_->read_error = read_error_;
            return Route::read_failed;
        }
        if (rs_.failed)
            return Route::corrupt;  // one block beyond repair fails the entry
        if (bch_.failed)
            return Route::fallback;
        items_.clear();
        if (s + 1 < windows_)
            add_read(s + 1);
        if (parity_ > 0 && s < windows_)
            add_rs(s);
        const uint64_t bch_window = s - rs_lag;  // meaningful when s >= rs_lag
        if (poly_ != nullptr && s >= rs_lag && bch_window < windows_) {
            if (bch_window > 0)
                carry_into(bch_window);
            add_bch(bch_window);
        }
        if (!at_once && s >= take_lag && s - take_lag < windows_) {
            const uint64_t j = s - take_lag;
            if (whole_blob_)
                add_take(whole_blob_.get() + blob_taken_, blob_lengths_[j % 2]);
            else if (poly_ != nullptr)
                add_take(blob_[j % 2].get(), blob_lengths_[j % 2]);
            else
                add_take(payload_of(j), payload_length(j));
        }
        parallel_for(items_.size(), [this](uint64_t i) { items_[i](); });
        if (search_)
            keep_damaged();
        if (at_once && s >= take_lag && s - take_lag < windows_ && !bch_.failed && !rs_.failed)
            take_now(whole_blob_.get() + blob_taken_, blob_lengths_[(s - take_lag) % 2]);
    }
    // The window buffers are done with: given back now, while the members
    // decode, rather than after the content has been handed on.
    release_windows();
    if (read_failed_) {
        out_->read_error = read_error_;
        return Route::read_failed;
    }
    if (rs_.failed)
        return Route::corrupt;
    if (search_)
        return Route::fallback;  // search() takes it from here
    if (bch_.failed || blob_taken_ != params_.blob_size)
        return Route::fallback;
    if (crc_ != params_.crc16) {
        if (poly_ != nullptr)
            return Route::fallback;
        // Without BCH there is nothing to search: the CRC-16 decides.
        report_->present = true;
        report_->stored = params_.crc16;
        report_->computed = crc_;
        return Route::corrupt;
    }
    return finish_blob();
}

void DecodePipeline::release_windows()
{
    for (MallocPtr<uint8_t>& buffer : stored_)
        buffer.reset();
    for (MallocPtr<uint8_t>& buffer : payload_)
        buffer.reset();
    for (MallocPtr<uint8_t>& buffer : blob_)
        buffer.reset();
}

// The damaged codewords BCH just went through: their coded bytes are kept
// (the payload window is reused by the next step) for the search.
void DecodePipeline::keep_damaged()
{
    const uint64_t cw = k_ + pb_;
    for (std::vector<Damaged>& piece : piece_damage_) {
        for (Damaged& d : piece) {
            const uint64_t c = std::min(k_, params_.blob_size - d.codeword * k_);
            d.at = damaged_spool_.size();
            if (spool_ok_ && !damaged_spool_.append(step_base_ + (d.codeword - step_first_) * cw, c + pb_))
                spool_ok_ = false;
            any_failed_ = any_failed_ || !d.decoded;
            damaged_.push_back(d);
        }
    }
    piece_damage_.clear();
}

// Decompresses (level 0: takes) the spooled blob with length bytes of piece
// over it at offset at, into the sink, and checks the SHA-256: 0, -1, or
// DECODE_TOO_LONG. The sink is started over first.
int DecodePipeline::verify(uint64_t at, const uint8_t* piece, uint64_t length)
{
    if (!params_.keep_blob && sink_.restart && !sink_.restart() && out_->sink_error == 0)
        out_->sink_error = errno != 0 ? errno : EIO;
    sink_ok_ = out_->sink_error == 0;
    const Spool& spool = spool_;
    auto read_blob = [&spool, at, piece, length](uint64_t offset, uint8_t* into, uint64_t count) {
        return read_overlaid(spool, at, piece, length, offset, into, count);
    };
    sha256_init(&sha_);
    uint64_t produced = 0;
    auto content = [this, &produced](const uint8_t* bytes, uint64_t count) {
        produced += count;
        return hash_and_write(bytes, count);
    };
    if (params_.level == 0) {
        std::vector<uint8_t> window(std::min<uint64_t>(WINDOW_TARGET, std::max<uint64_t>(1, spool.size())));
        for (uint64_t offset = 0; offset < spool.size(); offset += window.size()) {
            const uint64_t count = std::min<uint64_t>(window.size(), spool.size() - offset);
            if (!read_blob(offset, window.data(), count))
                return -1;
            content(window.data(), count);
        }
    } else {
        const uint64_t window = content_window(limits_, params_.level);
        const int status = lz_decompress_stream(read_blob, spool.size(), params_.max_content_length, window, content);
        if (status == LZ_OUTPUT_TOO_LONG)
            return DECODE_TOO_LONG;
        if (status != 0)
            return -1;
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_final(&sha_, digest);
    if (std::memcmp(digest, params_.sha256, SHA256_DIGEST_SIZE) != 0)
        return -1;
    out_->length = produced;
    return 0;
}

// decode_with_bch over the spooled blob: the plain result, then up to
// BCH_CANDIDATE_MAX candidates in the order of bch_candidates (only failed
// codewords are searched when any failed, else every damaged one; a
// candidate equal to the blob as decoded is tried once), each judged by its
// CRC-16 (from the blob's, through the changed piece alone) and then by its
// content.
DecodeStatus DecodePipeline::search(Crc16Report* report)
{
    const bool plain = !any_failed_;
    const int32_t plain_count = plain ? bch_.total() : 0;
    const int32_t rs_count = rs_.total();
    auto succeed = [&](uint64_t at, const uint8_t* piece, uint64_t length) {
        out_->rs_corrected = rs_count;
        out_->bch_corrected = plain_count;
        hand_over_blob(at, piece, length);
        return DecodeStatus::ok;
    };
    if (plain && crc_ == params_.crc16) {
        const int status = verify(0, nullptr, 0);
        if (status == 0)
            return succeed(0, nullptr, 0);
        if (status == DECODE_TOO_LONG)
            return DecodeStatus::too_long;
    }
    std::vector<uint8_t> coded(k_ + pb_), pieces(BCH_CANDIDATE_MAX * std::max<uint64_t>(1, k_)), base(k_);
    int count = 0;
    bool base_taken = false;
    uint16_t last_crc = 0;
    for (const Damaged& d : damaged_) {
        if (count >= BCH_CANDIDATE_MAX)
            break;
        if (d.decoded && any_failed_)
            continue;
        const uint64_t at = d.codeword * k_;
        const uint64_t c = std::min(k_, params_.blob_size - at);
        if (!damaged_spool_.read(d.at, coded.data(), c + pb_) || !spool_.read(at, base.data(), c))
            return DecodeStatus::corrupt;
        const int found = bch_codeword_candidates(coded.data(), c + pb_, c, poly_, pieces.data(), BCH_CANDIDATE_MAX);
        for (int i = 0; i < found && count < BCH_CANDIDATE_MAX; ++i) {
            const uint8_t* piece = pieces.data() + static_cast<uint64_t>(i) * c;
            const bool is_base = std::memcmp(piece, base.data(), c) == 0;
            if (is_base && base_taken)
                continue;
            base_taken = base_taken || is_base;
            ++count;
            std::vector<uint8_t> change(c);
            for (uint64_t j = 0; j < c; ++j)
                change[j] = static_cast<uint8_t>(piece[j] ^ base[j]);
            last_crc = static_cast<uint16_t>(
                crc_ ^ crc16_zeros(crc16_update(0, change.data(), c), params_.blob_size - at - c));
            if (last_crc != params_.crc16)
                continue;
            const int status = verify(at, piece, c);
            if (status == 0)
                return succeed(at, piece, c);
            if (status == DECODE_TOO_LONG)
                return DecodeStatus::too_long;
        }
    }
    const uint16_t shown = count == 0 ? crc_ : last_crc;
    if ((count > 0 || plain) && shown != params_.crc16) {
        report->present = true;
        report->stored = params_.crc16;
        report->computed = shown;
    }
    return DecodeStatus::corrupt;
}

// The blob passed its CRC-16: the content is verified, or decompressed and
// then verified.
Route DecodePipeline::finish_blob()
{
    uint8_t digest[SHA256_DIGEST_SIZE];
    uint64_t length = params_.blob_size;
    if (params_.keep_blob && !spool_ok_)
        return Route::fallback;
    if (params_.level == 0) {
        sha256_final(&sha_, digest);
    } else {
        if (early_ ? !lz_early_kept(early_.get()) : !spool_ok_)
            return Route::fallback;
        sha256_init(&sha_);
        const Spool& spool = spool_;
        auto read_blob = [&spool](uint64_t offset, uint8_t* into, uint64_t count) {
            return spool.read(offset, into, count);
        };
        length = 0;
        auto content = [this, &length](const uint8_t* bytes, uint64_t count) {
            length += count;
            return hash_and_write(bytes, count);
        };
        // The blob the members were decoded from in place is given back on
        // another thread once they are all decoded, while the content is
        // still being hashed, rather than after it.
        TaskHandle blob_release;
        auto release_blob = [this, &blob_release] {
            if (thread_count() < 2)
                return;
            auto held = std::make_shared<MallocPtr<uint8_t>>(std::move(whole_blob_));
            blob_release = start_task([held] { held->reset(); });
        };
        const uint64_t window = content_window(limits_, params_.level);
        const int status = early_ ? lz_early_finish(early_.get(), content, release_blob)
                                  : lz_decompress_stream(read_blob, spool.size(), params_.max_content_length,
                                                         window, content);
        early_.reset();
        if (blob_release)
            wait_task(blob_release);
        if (status == LZ_OUTPUT_TOO_LONG && poly_ == nullptr)
            return Route::too_long;
        if (status != 0)
            return poly_ == nullptr ? Route::corrupt : Route::fallback;
        sha256_final(&sha_, digest);
    }
    if (std::memcmp(digest, params_.sha256, SHA256_DIGEST_SIZE) != 0)
        return poly_ == nullptr ? Route::corrupt : Route::fallback;
    out_->length = length;
    out_->rs_corrected = rs_.total();
    out_->bch_corrected = bch_.total();
    hand_over_blob(0, nullptr, 0);
    return Route::verified;
}

// The whole entry in memory, through decode_entry: the answer for
// every entry the plain route could not confirm.
DecodeStatus decode_whole(const StoredRead& read, uint64_t stored_size, const EntryCodingParams& params,
                          const ContentSink& sink, StreamDecoded* out, Crc16Report* report)
{
    MallocPtr<uint8_t> stored(static_cast<uint8_t*>(alloc_or_die(stored_size)));
    if (stored_size > 0 && !read(0, stored.get(), stored_size)) {
        out->read_error = errno;
        return DecodeStatus::read_failed;
    }
    DecodedEntry decoded;
    const int status = decode_entry(stored.get(), stored_size, params, &decoded, report);
    stored.reset();
    if (status == DECODE_TOO_LONG)
        return DecodeStatus::too_long;
    if (status != 0)
        return DecodeStatus::corrupt;
    bool handed = true;
    if (params.keep_blob && sink.blob) {
        const uint8_t* bytes = decoded.blob.get();
        const uint64_t size = params.blob_size;
        handed = sink.blob([bytes, size](uint64_t offset, uint8_t* into, uint64_t count, uint64_t* got) {
            *got = offset < size ? std::min(count, size - offset) : 0;
            if (*got > 0)
                std::memcpy(into, bytes + offset, *got);
            return true;
        });
    } else if (!params.keep_blob && sink.write && decoded.length > 0 && out->sink_error == 0) {
        handed = sink.write(decoded.content.get(), decoded.length);
    }
    if (!handed && out->sink_error == 0)
        out->sink_error = errno != 0 ? errno : EIO;
    out->length = decoded.length;
    out->rs_corrected = decoded.rs_corrected;
    out->bch_corrected = decoded.bch_corrected;
    return DecodeStatus::ok;
}

}  // namespace

DecodeStatus decode_entry_stream(const StoredRead& read, uint64_t stored_size,
                                 const EntryCodingParams& params, const EntryStreamLimits& limits,
                                 const ContentSink& sink, StreamDecoded* out, Crc16Report* report)
{
    *out = StreamDecoded{};
    *report = Crc16Report{};
    // The same refusals as decode_entry, before anything is read.
    if (params.rs_level < 0 || params.rs_level > 4 || params.sha256 == nullptr)
        return DecodeStatus::corrupt;
    const BchPoly* poly = nullptr;
    if (params.bch_flag && (poly = bch_poly_by_id(params.bch_poly_id)) == nullptr)
        return DecodeStatus::corrupt;
    if (entry_payload_size(params.blob_size, poly) == ENTRY_SIZE_INVALID ||
        entry_stored_size(params.blob_size, poly, params.rs_level) != stored_size)
        return DecodeStatus::corrupt;

    Route route;
    {
        DecodePipeline pipeline(read, stored_size, params, limits, sink, out, report);
        route = pipeline.run();
    }
    if (route == Route::verified)
        return DecodeStatus::ok;
    if (route == Route::read_failed)
        return DecodeStatus::read_failed;
    if (route == Route::corrupt || route == Route::too_long) {
        const int sink_error = out->sink_error;
        *out = StreamDecoded{};
        out->sink_error = sink_error;
        return route == Route::corrupt ? DecodeStatus::corrupt : DecodeStatus::too_long;
    }
    // Start over, where every verdict and message is decided: whole, in
    // memory, for an entry that fits there; otherwise the candidate search
    // over the spooled blob.
    const int sink_error = out->sink_error;
    *out = StreamDecoded{};
    out->sink_error = sink_error;
    const bool whole = (stored_size <= limits.whole_entry && params.max_content_length <= limits.whole_entry) ||
                       !params.bch_flag || params.blob_size == 0;
    if (!whole) {
        DecodePipeline searching(read, stored_size, params, limits, sink, out, report, true);
        route = searching.run();
        if (route == Route::read_failed)
            return DecodeStatus::read_failed;
        if (route == Route::corrupt)
            return DecodeStatus::corrupt;
        if (searching.spool_ok())
            return searching.search(report);
        // Without room to spool, the whole entry in memory is the last resort.
        *out = StreamDecoded{};
        out->sink_error = sink_error;
    }
    if (!params.keep_blob && sink.restart && !sink.restart())
        out->sink_error = errno != 0 ? errno : EIO;
    return decode_whole(read, stored_size, params, sink, out, report);
}
