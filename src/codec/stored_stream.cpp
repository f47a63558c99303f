#include "codec/stored_stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "bch/bch.h"
#include "bch/bch_code.h"
#include "codec/crc16.h"
#include "codec/parallel_codes.h"
#include "rs/rs.h"
#include "util/alloc.h"
#include "util/thread_pool.h"

namespace {

// Blob bytes per window: large enough to spread BCH and Reed-Solomon over
// every thread, small enough that the few windows in flight stay far below
// the memory a run may use.
constexpr uint64_t WINDOW_TARGET = uint64_t{8} << 20;
constexpr uint64_t PIECE_BYTES = uint64_t{256} << 10;
// A blob in memory up to this size is coded whole on the calling thread:
// handing its few pieces to other threads would cost more than coding them,
// and the callers that have many such blobs code several at once.
constexpr uint64_t WHOLE_ON_CALLER = uint64_t{1} << 20;

// Data bytes per codeword of the code a blob too large for one codeword
// gets (1 without BCH): windows are a whole number of them.
uint64_t window_size(const EncodeSettings& settings)
{
    const BchPoly* large = settings.pinned_poly != nullptr ? bch_catalogue_row(settings.pinned_poly)
                           : settings.bch_t > 0 ? bch_fallback_poly(static_cast<uint32_t>(settings.bch_t))
                                                : nullptr;
    const uint64_t k = large != nullptr ? bch_data_bytes(large) : 1;
    return std::max<uint64_t>(1, WINDOW_TARGET / k) * k;
}

// One window's blob bytes (pointing into the input, or into a buffer of
// ours) and what became of it.
struct Window {
    const uint8_t* blob = nullptr;
    uint64_t length = 0;
    bool last = false;
    const uint8_t* payload = nullptr;
    uint64_t payload_length = 0;
};

class StoredPipeline {
public:
    StoredPipeline(const BlobInput& input, const EncodeSettings& settings, bool hash_blob,
                   const StoredSink& sink, StoredFacts* facts)
        : input_(input), settings_(settings), hash_blob_(hash_blob), sink_(sink), facts_(facts)
    {
    }

    StreamStatus run();

private:
    bool exists(uint64_t s) const { return s < windows_known_; }
    Window& window(uint64_t s) { return windows_[s % 3]; }

    bool read_window(uint64_t s);
    bool start();
    void add_bch_items(uint64_t s);
    void add_rs_items(uint64_t s);
    void keep_carry(uint64_t s);

    const BlobInput& input_;
    const EncodeSettings& settings_;
    const bool hash_blob_;
    const StoredSink& sink_;
    StoredFacts* facts_;

    uint64_t window_ = 0;
    int parity_ = 0;
    uint64_t rs_k_ = 0;
    const BchPoly* poly_ = nullptr;
    uint64_t k_ = 0, pb_ = 0;

    Window windows_[3];
    uint64_t windows_known_ = 0;  // windows read (or laid out) so far
    MallocPtr<uint8_t> blob_buffers_[3];
    MallocPtr<uint8_t> payload_buffers_[2];
    MallocPtr<uint8_t> stored_buffers_[2];
    uint64_t stored_lengths_[2] = {};
    uint8_t carry_[RS_BLOCK_SIZE] = {};
    uint64_t carry_length_ = 0;

    Sha256Context sha_;
    uint16_t crc_ = 0xFFFF;
    std::vector<std::function<void()>> items_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> read_failed_{false};
    std::atomic<bool> write_failed_{false};
    std::atomic<int> read_error_{0};
    std::atomic<int> write_error_{0};
    StreamStatus status_ = StreamStatus::ok;
    bool on_caller_ = false;  // every step runs on the calling thread
};

// Reads window s into its buffer (or points it into the input in memory).
// Runs as a pipeline item: failures are recorded, not returned to a caller.
bool StoredPipeline::read_window(uint64_t s)
{
    Window& w = window(s);
    const uint64_t offset = s * window_;
    if (input_.memory != nullptr) {
        w.blob = input_.memory + offset;
        w.length = std::min(window_, input_.size - offset);
        w.last = offset + w.length >= input_.size;
        return true;
    }
    uint8_t* buffer = blob_buffers_[s % 3].get();
    uint64_t got = 0;
    if (!input_.read(offset, buffer, window_, &got) || got > window_) {
        read_error_ = errno != 0 ? errno : EIO;
        return false;
    }
    w.blob = buffer;
    w.length = got;
    w.last = got < window_;
    return true;
}

bool StoredPipeline::start()
{
    window_ = window_size(settings_);
    on_caller_ = input_.memory != nullptr && input_.size <= WHOLE_ON_CALLER;
    parity_ = rs_parity_for_level(static_cast<unsigned>(settings_.rs_level));
    rs_k_ = RS_BLOCK_SIZE - static_cast<uint64_t>(parity_);
    const uint64_t first = input_.memory != nullptr ? std::min(window_, input_.size) : window_;
    if (input_.memory == nullptr) {
        for (MallocPtr<uint8_t>& buffer : blob_buffers_)
            buffer.reset(static_cast<uint8_t*>(alloc_or_die(first)));
    }
    if (!read_window(0)) {
        facts_->error = read_error_;
        status_ = StreamStatus::read_failed;
        return false;
    }
    windows_known_ = 1;
    // Past the first window the blob is larger than any one codeword, and
    // every size from there on gets the same code.
    const Window& w0 = windows_[0];
    const uint64_t size_for_choice = input_.memory != nullptr ? input_.size
                                     : w0.last                ? w0.length
                                                              : window_;
    bool ok = false;
    poly_ = choose_bch_code(size_for_choice, settings_, &ok);
    if (!ok) {
        status_ = StreamStatus::encode_failed;
        return false;
    }
    uint64_t payload_cap = first;
    if (poly_ != nullptr) {
        k_ = bch_data_bytes(poly_);
        pb_ = bch_parity_bytes(poly_);
        payload_cap = bch_encoded_size(first, poly_);
        for (MallocPtr<uint8_t>& buffer : payload_buffers_)
            buffer.reset(static_cast<uint8_t*>(alloc_or_die(payload_cap)));
    }
    if (parity_ > 0) {
        const uint64_t stored_cap = rs_encoded_size(payload_cap + rs_k_, parity_);
        for (MallocPtr<uint8_t>& buffer : stored_buffers_)
            buffer.reset(static_cast<uint8_t*>(alloc_or_die(stored_cap)));
    }
    if (hash_blob_)
        sha256_init(&sha_);
    return true;
}

void StoredPipeline::add_bch_items(uint64_t s)
{
    Window& w = window(s);
    uint8_t* out = payload_buffers_[s % 2].get();
    w.payload = out;
    w.payload_length = bch_encoded_size(w.length, poly_);
    if (w.length == 0) {
        items_.push_back([this, &w, out] {
            if (bch_encode(w.blob, 0, poly_, out) < 0)
                failed_ = true;
        });
        return;
    }
    const uint64_t codewords = w.length / k_ + (w.length % k_ != 0 ? 1 : 0);
    const std::vector<uint64_t> starts = split_units(codewords, k_ + pb_, PIECE_BYTES);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        const uint64_t first = starts[i];
        const uint64_t data = std::min(w.length, starts[i + 1] * k_) - first * k_;
        items_.push_back([this, &w, out, first, data] {
            const int64_t want = static_cast<int64_t>(bch_encoded_size(data, poly_));
            if (bch_encode(w.blob + first * k_, data, poly_, out + first * (k_ + pb_)) != want)
                failed_ = true;
        });
    }
}

// Reed-Solomon of window s's payload, after the bytes carried over from the
// windows before it: a block begins every rs_k_ payload bytes, wherever the
// windows end.
void StoredPipeline::add_rs_items(uint64_t s)
{
    const Window& w = window(s);
    uint8_t* out = stored_buffers_[s % 2].get();
    const uint64_t total = carry_length_ + w.payload_length;
    const uint64_t rest = total % rs_k_;
    const uint64_t encoded = w.last ? rs_encoded_size(total, parity_) : total / rs_k_ * RS_BLOCK_SIZE;
    stored_lengths_[s % 2] = encoded;
    const uint8_t* p = w.payload;
    uint64_t start = 0, out_at = 0;
    if (carry_length_ > 0) {
        // The block that straddles the boundary, assembled on its own.
        const uint64_t head = std::min(rs_k_, total);
        if (head == rs_k_ || w.last) {
            items_.push_back([this, p, head, out] {
                uint8_t block[RS_BLOCK_SIZE];
                std::memcpy(block, carry_, carry_length_);
                std::memcpy(block + carry_length_, p, head - carry_length_);
                if (rs_encode_block(block, static_cast<int>(head), parity_, out) != 0)
                    failed_ = true;
            });
            start = head - carry_length_;
            out_at = head + static_cast<uint64_t>(parity_);
        } else {
            start = w.payload_length;  // all of it joins the carry
        }
    }
    const uint64_t end = w.last ? w.payload_length : std::max(start, w.payload_length - rest);
    const uint64_t body = end - start;
    if (body == 0)
        return;
    const uint64_t blocks = body / rs_k_ + (body % rs_k_ != 0 ? 1 : 0);
    const std::vector<uint64_t> starts = split_units(blocks, RS_BLOCK_SIZE, PIECE_BYTES);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        const uint64_t first = starts[i];
        const uint64_t data = std::min(body, starts[i + 1] * rs_k_) - first * rs_k_;
        items_.push_back([this, p, start, out, out_at, first, data] {
            const uint64_t want = rs_encoded_size(data, parity_);
            if (rs_encode(p + start + first * rs_k_, data, parity_, out + out_at + first * RS_BLOCK_SIZE) !=
                want)
                failed_ = true;
        });
    }
}

// After window s went through Reed-Solomon: the bytes of an unfinished
// block wait for the next window.
void StoredPipeline::keep_carry(uint64_t s)
{
    const Window& w = window(s);
    if (w.last) {
        carry_length_ = 0;
        return;
    }
    const uint64_t total = carry_length_ + w.payload_length;
    const uint64_t rest = total % rs_k_;
    if (total < rs_k_) {
        std::memcpy(carry_ + carry_length_, w.payload, w.payload_length);
    } else if (rest > 0) {
        std::memcpy(carry_, w.payload + w.payload_length - rest, rest);
    }
    carry_length_ = rest;
}

StreamStatus StoredPipeline::run()
{
    if (!start())
        return status_;
    for (uint64_t s = 0;; ++s) {
        items_.clear();
        // The long items of a step (the two running checksums, the write,
        // the read) come first, so that the pieces fill in around them.
        std::vector<std::function<void()>> lanes;
        bool read_next = false;
        if (exists(s)) {
            Window& w = window(s);
            if (hash_blob_)
                lanes.push_back([this, &w] { sha256_update(&sha_, w.blob, w.length); });
            lanes.push_back([this, &w] { crc_ = crc16_update(crc_, w.blob, w.length); });
            if (!w.last) {
                read_next = true;
                lanes.push_back([this, s] {
                    if (!read_window(s + 1)) {
                        read_failed_ = true;
                        failed_ = true;
                    }
                });
            }
            if (poly_ != nullptr) {
                add_bch_items(s);
            } else {
                w.payload = w.blob;
                w.payload_length = w.length;
            }
        }
        const bool rs_now = parity_ > 0 && s >= 1 && exists(s - 1);
        if (rs_now)
            add_rs_items(s - 1);
        // What is written this step: the stored bytes of two windows back,
        // or without Reed-Solomon the payload of the window before.
        const uint8_t* write_bytes = nullptr;
        uint64_t write_length = 0;
        if (parity_ > 0 && s >= 2 && exists(s - 2)) {
            write_bytes = stored_buffers_[s % 2].get();
            write_length = stored_lengths_[s % 2];
        } else if (parity_ == 0 && s >= 1 && exists(s - 1)) {
            write_bytes = window(s - 1).payload;
            write_length = window(s - 1).payload_length;
        }
        const bool writing = (parity_ > 0 && s >= 2 && exists(s - 2)) ||
                             (parity_ == 0 && s >= 1 && exists(s - 1));
        if (writing && write_length > 0) {
            lanes.insert(lanes.begin() + (hash_blob_ && exists(s) ? 1 : 0), [this, write_bytes, write_length] {
                if (!sink_(write_bytes, write_length)) {
                    write_error_ = errno != 0 ? errno : EIO;
                    write_failed_ = true;
                    failed_ = true;
                }
            });
        }
        items_.insert(items_.begin(), std::make_move_iterator(lanes.begin()), std::make_move_iterator(lanes.end()));
        if (items_.empty() && !writing)
            break;
        if (on_caller_) {
            for (const std::function<void()>& item : items_)
                item();
        } else {
            parallel_for(items_.size(), [this](uint64_t i) { items_[i](); });
        }
        if (writing)
            facts_->stored_size += write_length;
        if (failed_) {
            facts_->error = write_failed_ ? write_error_.load() : read_error_.load();
            if (write_failed_)
                return StreamStatus::write_failed;
            return read_failed_ ? StreamStatus::read_failed : StreamStatus::encode_failed;
        }
        if (exists(s))
            facts_->blob_size += window(s).length;
        if (rs_now)
            keep_carry(s - 1);
        if (read_next) {
            // An empty read means this window was the last one.
            if (window(s + 1).length == 0)
                window(s).last = true;
            else
                windows_known_ = s + 2;
        }
    }
    facts_->poly = poly_;
    facts_->crc16 = crc_;
    if (hash_blob_)
        sha256_final(&sha_, facts_->sha256);
    return StreamStatus::ok;
}

}  // namespace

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

StreamStatus encode_stored_stream(const BlobInput& input, const EncodeSettings& settings,
                                  bool hash_blob, const StoredSink& sink, StoredFacts* facts)
{
    *facts = StoredFacts{};
    if (settings.rs_level < 0 || settings.rs_level > 4)
        return StreamStatus::encode_failed;
    StoredPipeline pipeline(input, settings, hash_blob, sink, facts);
    return pipeline.run();
}
