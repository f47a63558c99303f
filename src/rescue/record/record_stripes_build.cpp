// Building the frames of a record of stripes (build_stripe_frames of
// record_stripes.h) as one pipeline on every thread.
//
// The archive is read once, in order: data layers jM .. jM + M-1 (M the
// code's span) are one contiguous stretch of the archive and chunk j of
// every stripe's codeword, and a BATCH is G consecutive chunks (one, unless
// chunks are small), so one contiguous stretch too. The work on batch b:
//   read    its stretch, in pieces of 1 MiB, and its chunks' transform
//           multipliers (one more task);
//   layers  the CRC-32 of each of its sectors into the checksum table and
//           the hash leaves of its layers, a few hundred KiB a task;
//   encode  for every stream (one stripe's sectors at one slice of
//           offsets), each chunk's interpolant added into the stream's sums.
// A stream's last step turns its sums into its parity (finish). Then the
// frames are written, about 1 MiB of them a task: those of the checksum
// sectors and their copies once every layer task is done, the parity's once
// every stream is finished.
//
// No barrier stands between the steps: a stream goes on to batch b + 1 as
// soon as it is done with b and b + 1 is read, the next batch is read while
// the one before is still encoded, and a batch buffer is read into again as
// soon as every task of the batch it held is done. So the threads stay busy
// across the chunks, and a bounded number of batches is held at a time
// (two of large chunks). The buffers and the sums are first touched by the
// tasks that use them, on every thread, not zeroed beforehand on one.
//
// Every task writes bytes no other task writes, and the encodes of one
// stream, which add into the same sums, run one at a time: the frames are
// the same bytes whatever the order of the tasks and the thread count.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <utility>
#include <vector>

#include "codec/crc32.h"
#include "rescue/record/record_stripes.h"
#include "rescue/record/stripe_parts.h"
#include "util/byte_order.h"
#include "util/rescue_file.h"
#include "util/thread_pool.h"

namespace {

// A batch holds chunks of up to BATCH_BYTES together, so that small chunks
// (a short span) do not make tasks of a few microseconds each.
constexpr uint64_t BATCH_BYTES = uint64_t{4} << 20;
// Batches held at a time: two, or as many as fit in IN_FLIGHT_BYTES up to
// BATCHES_PER_THREAD for every thread.
constexpr uint64_t LEAST_BUFFERS = 2;
constexpr uint64_t IN_FLIGHT_BYTES = uint64_t{16} << 20;
constexpr uint64_t BATCHES_PER_THREAD = 2;
constexpr uint64_t LAYER_TASK_BYTES = uint64_t{256} << 10;  // at least 16 layers
constexpr uint64_t PIECE = uint64_t{1} << 20;               // bytes read by one task
constexpr uint64_t FRAME_TASK_BYTES = uint64_t{1} << 20;

// Zero-filled memory of its own mapping (no pass to clear it), dropped with
// the mapping. Left in small pages: asking for huge ones can stall a fault
// for as long as the kernel takes to compact memory for it.
struct AnonymousBytes {
    uint8_t* data = nullptr;
    std::size_t size = 0;

    AnonymousBytes() = default;
    AnonymousBytes(const AnonymousBytes&) = delete;
    AnonymousBytes& operator=(const AnonymousBytes&) = delete;
    ~AnonymousBytes()
    {
        if (data != nullptr)
            munmap(data, size);
    }

    // false with errno.
    bool map(std::size_t bytes)
    {
        void* at = mmap(nullptr, std::max<std::size_t>(bytes, 1), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED)
            return false;
        data = static_cast<uint8_t*>(at);
        size = std::max<std::size_t>(bytes, 1);
        return true;
    }
};

// Where in the CRC table (c sectors per stripe, sector (q, r) at
// (q R + r) S) the CRC-32 of data sector (l, r) sits.
uint64_t check_offset(const RecordGeometry& g, int layer, uint64_t row)
{
    const uint64_t at = 4 * static_cast<uint64_t>(layer);
    return (at / g.sector * g.rows + row) * g.sector + at % g.sector;
}

// The sizes of the pipeline's steps, from the geometry alone.
struct BuildShape {
    uint32_t batches = 0;
    uint32_t buffers = 0;
    uint32_t check_batch = 0;  // the first batch whose encoding reads checksum sectors
    uint64_t streams = 0;
    std::vector<uint64_t> reads;    // per batch: its pieces, and one task for its multipliers
    std::vector<uint64_t> layers;   // per batch: its layer tasks
    std::vector<uint64_t> through;  // per batch: the data layers up to its end
    uint64_t data_layers = 0;
    // Frame tasks [first, end) of frames; the first `early` of them are of
    // the checksum sectors and their copies, the rest the parity's.
    std::vector<std::pair<uint64_t, uint64_t>> frame_tasks;
    std::size_t early = 0;
};

struct Work {
    enum Kind : uint8_t { read, layers, encode, frames } kind = read;
    uint32_t batch = 0;  // encode at batch `batches`: finish
    uint64_t item = 0;   // the piece, layer task, stream or frame task
};

// Hands the steps of one build to the threads in an order their inputs
// allow (module comment), under one lock taken once per task. The oldest
// batch's work goes first, so that its buffer is free again soonest; reads
// before everything else, so that the next batch is in before it is needed.
class BuildSchedule {
public:
    BuildSchedule(const BuildShape& shape, const ProgressReporter& progress)
        : shape_(shape), progress_(progress), batch_(shape.batches), parked_(shape.batches + 1)
    {
        for (uint32_t j = 0; j < shape.batches; ++j)
            layers_total_ += shape.layers[j];
        for (uint32_t j = 0; j < std::min(shape.buffers, shape.batches); ++j)
            to_read_.push(j);
        for (uint64_t s = 0; s < shape.streams; ++s)
            parked_[0].push_back(s);
    }

    // Counts `finished` (the task this thread ran, if any) as done, then
    // gives the thread its next task, waiting until one can run; false once
    // the build is done or has failed. A thread woken for work that
    // another took meanwhile sleeps again: each task that becomes runnable
    // wakes one sleeper at most, never all of them.
    bool next(const Work* finished, Work* work)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t fresh = 0;
        if (finished != nullptr)
            fresh = account(*finished);
        for (;;) {
            if (error_ != 0 || frames_done_ == shape_.frame_tasks.size()) {
                ready_.notify_all();
                return false;
            }
            if (take(work)) {
                ++running_;
                for (uint64_t i = 1; i < fresh && i <= waiting_; ++i)
                    ready_.notify_one();
                return true;
            }
            if (running_ == 0) {
                // Nothing runs and nothing can: a fault of the schedule,
                // reported rather than waited on for ever.
                fail_locked(EDEADLK, false);
                return false;
            }
            ++waiting_;
            ready_.wait(lock);
            --waiting_;
            fresh = 0;
        }
    }

    void fail(int error, bool on_archive)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fail_locked(error, on_archive);
    }

    int error() const { return error_; }
    bool on_archive() const { return on_archive_; }

private:
    struct BatchState {
        bool read = false;  // all its read tasks are done
        bool retired = false;
        uint64_t reads_taken = 0, reads_done = 0;
        uint64_t layers_taken = 0, layers_done = 0;
        uint64_t encodes_done = 0;
    };

    // Marks the task done; returns how many tasks that made runnable.
    uint64_t account(const Work& work)
    {
        --running_;
        uint64_t fresh = 0;
        switch (work.kind) {
        case Work::read:
            if (++batch_[work.batch].reads_done == shape_.reads[work.batch]) {
                batch_[work.batch].read = true;
                if (shape_.layers[work.batch] > 0)
                    to_hash_.push(work.batch);
                fresh += shape_.layers[work.batch] + release(work.batch);
            }
            break;
        case Work::layers:
            ++batch_[work.batch].layers_done;
            if (++layers_done_ == layers_total_) {
                fresh += shape_.early;
                for (uint32_t j = shape_.check_batch; j < shape_.batches; ++j)
                    fresh += release(j);
            }
            fresh += retire(work.batch);
            break;
        case Work::encode:
            if (work.batch == shape_.batches) {
                if (++streams_finished_ == shape_.streams)
                    fresh += shape_.frame_tasks.size() - shape_.early;
                break;
            }
            ++batch_[work.batch].encodes_done;
            fresh += retire(work.batch);
            if (encodable(work.batch + 1)) {
                encodes_.push({work.batch + 1, work.item});
                ++fresh;
            } else {
                parked_[work.batch + 1].push_back(work.item);
            }
            break;
        case Work::frames:
            ++frames_done_;
            break;
        }
        return fresh;
    }

    void fail_locked(int error, bool on_archive)
    {
        if (error_ == 0) {
            error_ = error != 0 ? error : EIO;
            on_archive_ = on_archive;
        }
        ready_.notify_all();
    }

    bool all_layers_done() const { return layers_done_ == layers_total_; }

    bool encodable(uint32_t j) const
    {
        return j == shape_.batches || (batch_[j].read && (j < shape_.check_batch || all_layers_done()));
    }

    // The streams waiting for batch j, once they may encode it: how many.
    uint64_t release(uint32_t j)
    {
        if (!encodable(j))
            return 0;
        const uint64_t count = parked_[j].size();
        for (const uint64_t s : parked_[j])
            encodes_.push({j, s});
        parked_[j].clear();
        return count;
    }

    // Frees batch j's buffer for batch j + buffers once all its work is
    // done: how many read tasks that made runnable.
    uint64_t retire(uint32_t j)
    {
        BatchState& c = batch_[j];
        if (c.retired || c.layers_done < shape_.layers[j] || c.encodes_done < shape_.streams)
            return 0;
        c.retired = true;
        uint64_t fresh = 0;
        if (j + shape_.buffers < shape_.batches) {
            to_read_.push(j + shape_.buffers);
            fresh = shape_.reads[j + shape_.buffers];
        }
        // Told in order: a batch may be done before the one ahead of it.
        const uint32_t before = retired_;
        while (retired_ < shape_.batches && batch_[retired_].retired)
            ++retired_;
        if (retired_ > before)
            report_fraction(progress_, shape_.through[retired_ - 1], shape_.data_layers);
        return fresh;
    }

    bool take(Work* work)
    {
        if (!to_read_.empty()) {
            const uint32_t j = to_read_.top();
            BatchState& c = batch_[j];
            *work = Work{Work::read, j, c.reads_taken++};
            if (c.reads_taken == shape_.reads[j])
                to_read_.pop();
            return true;
        }
        if (all_layers_done() && early_taken_ < shape_.early) {
            *work = Work{Work::frames, 0, early_taken_++};
            return true;
        }
        // The oldest batch's layers or encodes; its encodes first.
        const uint32_t layer_batch = to_hash_.empty() ? shape_.batches : to_hash_.top();
        if (!encodes_.empty() && encodes_.top().first <= layer_batch) {
            *work = Work{Work::encode, encodes_.top().first, encodes_.top().second};
            encodes_.pop();
            return true;
        }
        if (layer_batch < shape_.batches) {
            BatchState& c = batch_[layer_batch];
            *work = Work{Work::layers, layer_batch, c.layers_taken++};
            if (c.layers_taken == shape_.layers[layer_batch])
                to_hash_.pop();
            return true;
        }
        if (streams_finished_ == shape_.streams && shape_.early + late_taken_ < shape_.frame_tasks.size()) {
            *work = Work{Work::frames, 0, shape_.early + late_taken_++};
            return true;
        }
        return false;
    }

    const BuildShape& shape_;
    const ProgressReporter& progress_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<BatchState> batch_;
    // Streams by the batch they encode next: those that may, lowest batch
    // first, and those waiting for their batch.
    using Encode = std::pair<uint32_t, uint64_t>;
    std::priority_queue<Encode, std::vector<Encode>, std::greater<Encode>> encodes_;
    // Batches whose buffer is free and that have read tasks left; batches
    // read that have layer tasks left: lowest first.
    using Batches = std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>>;
    Batches to_read_, to_hash_;
    std::vector<std::vector<uint64_t>> parked_;
    uint64_t layers_total_ = 0, layers_done_ = 0;
    uint64_t streams_finished_ = 0;
    uint64_t early_taken_ = 0, late_taken_ = 0, frames_done_ = 0;
    uint32_t retired_ = 0;  // batches retired in order
    uint64_t running_ = 0, waiting_ = 0;
    int error_ = 0;
    bool on_archive_ = false;
};

// Reads archive bytes [from + p PIECE, ...) of the stretch [from, to) into
// out + p PIECE: piece p. Bytes past the archive's length are zeros, and a
// file shorter than that length is EIO. false with errno.
bool read_piece(int fd, uint64_t length, uint64_t from, uint64_t to, uint64_t p, uint8_t* out)
{
    const uint64_t start = from + p * PIECE;
    const uint64_t end = std::min(to, start + PIECE);
    const uint64_t wanted = start < length ? std::min(end, length) - start : 0;
    const int64_t got = wanted > 0 ? read_up_to_at(fd, out + (start - from), wanted, start) : 0;
    if (got < 0 || static_cast<uint64_t>(got) < wanted) {
        errno = got < 0 ? errno : EIO;
        return false;
    }
    std::memset(out + (start - from) + got, 0, end - start - static_cast<uint64_t>(got));
    return true;
}

}  // namespace

bool build_stripe_frames(int archive_fd, const RecordHeader& header, int record_fd, uint8_t hash[32],
                         int* error_number, bool* on_archive, const ProgressReporter& progress)
{
    const RecordGeometry& g = header.geometry;
    const uint64_t R = g.rows, S = g.sector;
    const int k = g.data_layers, c = g.check_layers, m = g.parity_layers;
    const Rs16Code code = stripe_code(g);
    const uint32_t M = code.span();
    // Streams of 256 bytes at least (the encoder's own step), enough of
    // them for the cores to share.
    const uint32_t slice = slice_bytes(g, 256, 64);
    const uint32_t slices = g.sector / slice;

    // Batches of G chunks: batch b holds chunks bG .. bG + G-1, data layers
    // [first_layer(b), first_layer(b + 1)).
    const uint64_t chunk_bytes = uint64_t{M} * R * S;
    const uint32_t G = static_cast<uint32_t>(std::max<uint64_t>(1, BATCH_BYTES / chunk_bytes));
    const uint64_t batch_bytes = G * chunk_bytes;
    BuildShape shape;
    shape.batches = (code.chunks() + G - 1) / G;
    const uint64_t fit = std::min<uint64_t>(IN_FLIGHT_BYTES / batch_bytes, BATCHES_PER_THREAD * thread_count());
    shape.buffers = static_cast<uint32_t>(std::min<uint64_t>(shape.batches, std::max(LEAST_BUFFERS, fit)));
    shape.check_batch = static_cast<uint32_t>(k / M / G);
    shape.streams = R * slices;
    shape.data_layers = static_cast<uint64_t>(k);
    auto first_layer = [&](uint32_t b) { return std::min<uint64_t>(uint64_t{b} * G * M, k); };
    auto chunks_of = [&](uint32_t b) {
        return std::pair<uint32_t, uint32_t>{b * G, std::min(code.chunks(), (b + 1) * G)};
    };
    const uint64_t layers_per_task = std::max<uint64_t>(16, LAYER_TASK_BYTES / (R * S));
    for (uint32_t b = 0; b < shape.batches; ++b) {
        const uint64_t l0 = first_layer(b), l1 = first_layer(b + 1);
        shape.reads.push_back(((l1 - l0) * R * S + PIECE - 1) / PIECE + 1);
        shape.layers.push_back((l1 - l0 + layers_per_task - 1) / layers_per_task);
        shape.through.push_back(l1);
    }
    // Frame q R + r is record layer q's row r: checksums, parity, the
    // checksums' copy. Consecutive frames have consecutive slots (but where
    // a header copy sits between them): each task builds about 1 MiB of
    // frames and writes each run of them at once.
    const uint64_t f = g.slot_size();
    const uint64_t per_task = std::max<uint64_t>(1, FRAME_TASK_BYTES / f);
    const uint64_t frames = static_cast<uint64_t>(g.record_layers()) * R;
    auto cut = [&](uint64_t from, uint64_t to) {
        for (uint64_t at = from; at < to; at += per_task)
            shape.frame_tasks.push_back({at, std::min(to, at + per_task)});
    };
    const uint64_t parity_from = static_cast<uint64_t>(c) * R, parity_to = static_cast<uint64_t>(c + m) * R;
    cut(0, parity_from);
    cut(parity_to, frames);
    shape.early = shape.frame_tasks.size();
    cut(parity_from, parity_to);

    std::vector<uint8_t> checks(static_cast<std::size_t>(c) * R * S, 0);
    std::vector<uint8_t> leaves(static_cast<std::size_t>(g.leaf_groups()) * k * 32);
    // The sums start as the mapping's zeros. Their pages are touched first
    // by tasks of batch 0's reading, each its own stretch of them: a
    // stream's encode touches a page in each of M sectors of the sums, and
    // threads faulting in the same pages at once queue in the kernel.
    AnonymousBytes sums, buffers;
    if (!sums.map(static_cast<std::size_t>(R) * M * S) || !buffers.map(shape.buffers * batch_bytes)) {
        *error_number = errno;
        *on_archive = false;
        return false;
    }
    const uint64_t page = static_cast<uint64_t>(std::max(1L, sysconf(_SC_PAGESIZE)));
    shape.reads[0] += (sums.size + PIECE - 1) / PIECE;
    // Per buffer, the multipliers of its batch's chunks.
    std::vector<std::vector<AdditiveFftPlan>> plans(shape.buffers, std::vector<AdditiveFftPlan>(G));
    AdditiveFftPlan finish_plan;
    rs16_finish_plan(code, &finish_plan);

    BuildSchedule schedule(shape, progress);
    auto buffer_of = [&](uint32_t b) { return buffers.data + b % shape.buffers * batch_bytes; };
    // Batch b's read tasks: its pieces, batch 0's touches of the sums, and
    // last its chunks' multipliers.
    auto read = [&](uint32_t b, uint64_t p) {
        const uint64_t l0 = first_layer(b), l1 = first_layer(b + 1);
        const uint64_t pieces = ((l1 - l0) * R * S + PIECE - 1) / PIECE;
        if (p + 1 == shape.reads[b]) {
            const auto [j0, j1] = chunks_of(b);
            for (uint32_t j = j0; j < j1; ++j)
                rs16_chunk_plan(code, j, &plans[b % shape.buffers][j - j0]);
        } else if (p >= pieces) {
            for (uint64_t at = (p - pieces) * PIECE; at < std::min<uint64_t>(sums.size, (p - pieces + 1) * PIECE);
                 at += page)
                sums.data[at] = 0;
        } else if (!read_piece(archive_fd, g.archive_length, l0 * R * S, l1 * R * S, p, buffer_of(b))) {
            schedule.fail(errno, true);
        }
    };
    auto layer_task = [&](uint32_t b, uint64_t t) {
        // The sectors past the archive's end are zeros, like the partial
        // last sector's tail.
        const uint64_t l0 = first_layer(b), l1 = first_layer(b + 1);
        const uint8_t* batch = buffer_of(b);
        const uint64_t first = l0 + t * layers_per_task;
        for (uint64_t l = first; l < std::min<uint64_t>(l1, first + layers_per_task); ++l) {
            const uint8_t* layer = batch + (l - l0) * R * S;
            for (uint64_t r = 0; r < R; ++r)
                put_le32(checks.data() + check_offset(g, static_cast<int>(l), r), crc32_compute(layer + r * S, S));
            for (uint64_t gi = 0; gi < g.leaf_groups(); ++gi)
                stripe_leaf(
                    g, gi, static_cast<int>(l), [&](uint64_t d) { return batch + (d - l0 * R) * S; },
                    leaves.data() + (gi * k + l) * 32);
        }
    };
    auto encode = [&](uint32_t b, uint64_t stream) {
        const uint64_t r = stream / slices;
        const uint64_t at = stream % slices * slice;
        thread_local std::vector<uint8_t> scratch;
        thread_local std::vector<const uint8_t*> data;
        thread_local std::vector<uint8_t*> sum, work;
        sum.resize(M);
        for (uint32_t i = 0; i < M; ++i)
            sum[i] = sums.data + (r * M + i) * S + at;
        if (b == shape.batches) {
            rs16_encode_finish_planned(finish_plan, sum.data(), slice);
            return;
        }
        scratch.resize(static_cast<std::size_t>(M) * slice);
        work.resize(M);
        for (uint32_t i = 0; i < M; ++i)
            work[i] = scratch.data() + static_cast<std::size_t>(i) * slice;
        const uint64_t l0 = first_layer(b);
        const uint8_t* batch = buffer_of(b);
        const auto [j0, j1] = chunks_of(b);
        for (uint32_t j = j0; j < j1; ++j) {
            data.assign(M, nullptr);
            for (uint32_t i = 0; i < M; ++i) {
                const uint64_t p = uint64_t{j} * M + i;
                if (p < static_cast<uint64_t>(k))
                    data[i] = batch + ((p - l0) * R + r) * S + at;
                else if (p < static_cast<uint64_t>(k + c))
                    data[i] = checks.data() + ((p - k) * R + r) * S + at;
            }
            rs16_encode_chunk_planned(code, j, plans[b % shape.buffers][j - j0], data.data(), sum.data(),
                                      work.data(), slice);
        }
    };
    std::mutex write_lock;
    auto write_frames = [&](uint64_t task) {
        const auto [from, end] = shape.frame_tasks[task];
        thread_local std::vector<uint8_t> out;
        uint64_t frame = from;
        while (frame < end) {
            const uint64_t slot = frame_slot(g, frame);
            uint64_t run = 1;
            while (frame + run < end && frame_slot(g, frame + run) == slot + run)
                ++run;
            out.resize(run * f);
            for (uint64_t i = 0; i < run; ++i) {
                const uint64_t q = (frame + i) / R, r = (frame + i) % R;
                const uint8_t* payload = q < static_cast<uint64_t>(c) ? checks.data() + (q * R + r) * S
                                         : q < static_cast<uint64_t>(c + m)
                                             ? sums.data + (r * M + (q - c)) * S
                                             : checks.data() + ((q - c - m) * R + r) * S;
                uint8_t* to = out.data() + i * f;
                std::memcpy(to + RECORD_FRAME_HEADER, payload, S);
                FrameHeader frame_header;
                frame_header.record_id = header.record_id;
                frame_header.slot = slot + i;
                frame_header.payload_length = g.sector;
                frame_header.payload_crc = crc32_compute(payload, S);
                encode_frame_header(frame_header, to);
            }
            // One write at a time: writers into one file queue for it in
            // the kernel anyway, spinning, while the others could build
            // their frames.
            std::lock_guard<std::mutex> writing(write_lock);
            if (!write_all_at(record_fd, out.data(), out.size(), slot * f)) {
                schedule.fail(errno, false);
                return;
            }
            frame += run;
        }
    };

    parallel_for(static_cast<uint64_t>(thread_count()), [&](uint64_t) {
        Work w;
        const Work* finished = nullptr;
        while (schedule.next(finished, &w)) {
            finished = &w;
            switch (w.kind) {
            case Work::read:
                read(w.batch, w.item);
                break;
            case Work::layers:
                layer_task(w.batch, w.item);
                break;
            case Work::encode:
                encode(w.batch, w.item);
                break;
            case Work::frames:
                write_frames(w.item);
                break;
            }
        }
    });
    if (schedule.error() != 0) {
        *error_number = schedule.error();
        *on_archive = schedule.on_archive();
        return false;
    }
    TreeHash tree(g);
    tree.add(leaves.data(), leaves.size());
    tree.finish(hash);
    return true;
}
