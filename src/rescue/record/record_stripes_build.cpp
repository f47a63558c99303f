// Building the frames of a record of stripes (build_stripe_frames of
// record_stripes.h) as one pipeline on every thread.
//
// The archive is read once, in order, a chunk at a time: data layers
// jM .. jM + M-1 (M the code's span) are one contiguous stretch of the
// archive and chunk j of every stripe's codeword. The work on chunk j:
//   read    its stretch, in pieces of 1 MiB, and its transform's
//           multipliers (one more task);
//   layers  the CRC-32 of each of its sectors into the checksum table and
//           the hash leaves of its layers, LAYERS_PER_TASK layers a task;
//   encode  for every stream (one stripe's sectors at one slice of
//           offsets), the chunk's interpolant added into the stream's sums.
// A stream's last step turns its sums into its parity (finish). Then the
// frames are written, about 1 MiB of them a task: those of the checksum
// sectors and their copies once every layer task is done, the parity's once
// every stream is finished.
//
// No barrier stands between the steps: a stream goes on to chunk j + 1 as
// soon as it is done with j and j + 1 is read, the next chunk is read while
// the one before is still encoded, and a chunk buffer is read into again as
// soon as every task of the chunk it held is done. So the threads stay busy
// across the chunks, and at most BUFFERS chunks are held at a time. The
// buffers and the sums are first touched by the tasks that use them, on
// every thread, not zeroed beforehand on one.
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

constexpr uint32_t BUFFERS = 2;          // chunks of layers held at a time
constexpr int LAYERS_PER_TASK = 16;
constexpr uint64_t PIECE = uint64_t{1} << 20;  // bytes read by one task
constexpr uint64_t FRAME_TASK_BYTES = uint64_t{1} << 20;

// Zero-filled memory of its own mapping, in huge pages where the system
// gives them: the encoder walks every sector of a chunk at once, a page
// apiece in small pages. Dropped with the mapping.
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
#ifdef MADV_HUGEPAGE
        madvise(data, size, MADV_HUGEPAGE);  // a hint: small pages serve too
#endif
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
    uint32_t chunks = 0;        // C
    uint32_t buffers = 0;
    uint32_t check_chunk = 0;   // the first chunk whose encoding reads checksum sectors
    uint64_t streams = 0;
    std::vector<uint64_t> reads;   // per chunk: its pieces, and one task for its multipliers
    std::vector<uint64_t> layers;  // per chunk: its layer tasks
    // Frame tasks [first, end) of frames; the first `early` of them are of
    // the checksum sectors and their copies, the rest the parity's.
    std::vector<std::pair<uint64_t, uint64_t>> frame_tasks;
    std::size_t early = 0;
};

struct Work {
    enum Kind : uint8_t { read, layers, encode, frames } kind = read;
    uint32_t chunk = 0;  // encode at chunk C: finish
    uint64_t item = 0;   // the piece, layer task, stream or frame task
};

// Hands the steps of one build to the threads in an order their inputs
// allow (module comment), under one lock taken once per task. The oldest
// chunk's work goes first, so that its buffer is free again soonest; reads
// before everything else, so that the next chunk is in before it is needed.
class BuildSchedule {
public:
    explicit BuildSchedule(const BuildShape& shape, const ProgressReporter& progress, uint64_t data_layers,
                           uint32_t span)
        : shape_(shape), progress_(progress), data_layers_(data_layers), span_(span), chunk_(shape.chunks),
          parked_(shape.chunks + 1)
    {
        for (uint32_t j = 0; j < shape.chunks; ++j)
            layers_total_ += shape.layers[j];
        for (uint32_t j = 0; j < std::min(shape.buffers, shape.chunks); ++j)
            chunk_[j].open = true;
        for (uint64_t s = 0; s < shape.streams; ++s)
            parked_[0].push_back(s);
    }

    // The next task for this thread, waiting until one can run; false once
    // the build is done or has failed.
    bool next(Work* work)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (error_ != 0 || frames_done_ == shape_.frame_tasks.size())
                return false;
            if (take(work)) {
                ++running_;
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
        }
    }

    void done(const Work& work)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        switch (work.kind) {
        case Work::read:
            if (++chunk_[work.chunk].reads_done == shape_.reads[work.chunk]) {
                chunk_[work.chunk].read = true;
                release(work.chunk);
            }
            break;
        case Work::layers:
            ++chunk_[work.chunk].layers_done;
            if (++layers_done_ == layers_total_)
                for (uint32_t j = shape_.check_chunk; j < shape_.chunks; ++j)
                    release(j);
            retire(work.chunk);
            break;
        case Work::encode:
            if (work.chunk == shape_.chunks) {
                ++streams_finished_;
                break;
            }
            ++chunk_[work.chunk].encodes_done;
            retire(work.chunk);
            if (encodable(work.chunk + 1))
                encodes_.push({work.chunk + 1, work.item});
            else
                parked_[work.chunk + 1].push_back(work.item);
            break;
        case Work::frames:
            ++frames_done_;
            break;
        }
        if (waiting_ > 0)
            ready_.notify_all();
    }

    void fail(int error, bool on_archive)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fail_locked(error, on_archive);
    }

    int error() const { return error_; }
    bool on_archive() const { return on_archive_; }

private:
    struct ChunkState {
        bool open = false;  // its buffer is free: it may be read
        bool read = false;  // all its read tasks are done
        bool retired = false;
        uint64_t reads_taken = 0, reads_done = 0;
        uint64_t layers_taken = 0, layers_done = 0;
        uint64_t encodes_done = 0;
    };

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
        return j == shape_.chunks || (chunk_[j].read && (j < shape_.check_chunk || all_layers_done()));
    }

    // The streams waiting for chunk j, once they may encode it.
    void release(uint32_t j)
    {
        if (!encodable(j))
            return;
        for (const uint64_t s : parked_[j])
            encodes_.push({j, s});
        parked_[j].clear();
    }

    // Frees chunk j's buffer for chunk j + BUFFERS once all its work is done.
    void retire(uint32_t j)
    {
        ChunkState& c = chunk_[j];
        if (c.retired || c.layers_done < shape_.layers[j] || c.encodes_done < shape_.streams)
            return;
        c.retired = true;
        if (j + shape_.buffers < shape_.chunks)
            chunk_[j + shape_.buffers].open = true;
        while (retired_ < shape_.chunks && chunk_[retired_].retired)
            ++retired_;
        report_fraction(progress_, std::min<uint64_t>(uint64_t{retired_} * span_, data_layers_), data_layers_);
    }

    bool take(Work* work)
    {
        // The chunks in flight: from the oldest not retired on, the ones
        // its retiring opens and those a retiring out of order did.
        const uint32_t first = retired_;
        const uint32_t end = std::min(shape_.chunks, first + 2 * shape_.buffers + 1);
        for (uint32_t j = first; j < end; ++j) {
            ChunkState& c = chunk_[j];
            if (c.open && c.reads_taken < shape_.reads[j]) {
                *work = Work{Work::read, j, c.reads_taken++};
                return true;
            }
        }
        if (all_layers_done() && early_taken_ < shape_.early) {
            *work = Work{Work::frames, 0, early_taken_++};
            return true;
        }
        // The oldest chunk's layers or encodes; its encodes first.
        uint32_t layer_chunk = shape_.chunks;
        for (uint32_t j = first; j < end; ++j)
            if (chunk_[j].read && chunk_[j].layers_taken < shape_.layers[j]) {
                layer_chunk = j;
                break;
            }
        if (!encodes_.empty() && encodes_.top().first <= layer_chunk) {
            *work = Work{Work::encode, encodes_.top().first, encodes_.top().second};
            encodes_.pop();
            return true;
        }
        if (layer_chunk < shape_.chunks) {
            *work = Work{Work::layers, layer_chunk, chunk_[layer_chunk].layers_taken++};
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
    const uint64_t data_layers_;
    const uint32_t span_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<ChunkState> chunk_;
    // Streams by the chunk they encode next: those that may, lowest chunk
    // first, and those waiting for their chunk.
    using Encode = std::pair<uint32_t, uint64_t>;
    std::priority_queue<Encode, std::vector<Encode>, std::greater<Encode>> encodes_;
    std::vector<std::vector<uint64_t>> parked_;
    uint64_t layers_total_ = 0, layers_done_ = 0;
    uint64_t streams_finished_ = 0;
    uint64_t early_taken_ = 0, late_taken_ = 0, frames_done_ = 0;
    uint32_t retired_ = 0;  // chunks retired in order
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

    BuildShape shape;
    shape.chunks = code.chunks();
    shape.buffers = std::min(BUFFERS, shape.chunks);
    shape.check_chunk = static_cast<uint32_t>(k / M);
    shape.streams = R * slices;
    auto layers_of = [&](uint32_t j) {
        return std::pair<uint64_t, uint64_t>{std::min<uint64_t>(uint64_t{j} * M, k),
                                             std::min<uint64_t>(uint64_t{j + 1} * M, k)};
    };
    for (uint32_t j = 0; j < shape.chunks; ++j) {
        const auto [l0, l1] = layers_of(j);
        shape.reads.push_back(((l1 - l0) * R * S + PIECE - 1) / PIECE + 1);
        shape.layers.push_back((l1 - l0 + LAYERS_PER_TASK - 1) / LAYERS_PER_TASK);
    }
    // Frame q R + r is record layer q's row r: checksums, parity, the
    // checksums' copy. Consecutive frames have consecutive slots (but where
    // a header copy sits between them): each task builds about 1 MiB of
    // frames and writes each run of them at once, since many small writes
    // into one file make the threads queue for it.
    const uint64_t f = g.slot_size();
    const uint64_t per_task = std::max<uint64_t>(1, FRAME_TASK_BYTES / f);
    const uint64_t frames = static_cast<uint64_t>(g.record_layers()) * R;
    auto cut = [&](uint64_t from, uint64_t to) {
        for (uint64_t a = from; a < to; a += per_task)
            shape.frame_tasks.push_back({a, std::min(to, a + per_task)});
    };
    const uint64_t parity_from = static_cast<uint64_t>(c) * R, parity_to = static_cast<uint64_t>(c + m) * R;
    cut(0, parity_from);
    cut(parity_to, frames);
    shape.early = shape.frame_tasks.size();
    cut(parity_from, parity_to);

    std::vector<uint8_t> checks(static_cast<std::size_t>(c) * R * S, 0);
    std::vector<uint8_t> leaves(static_cast<std::size_t>(g.leaf_groups()) * k * 32);
    // The sums start as the mapping's zeros. Their pages are touched first
    // by tasks of chunk 0's reading, each its own stretch of them: a
    // stream's encode touches a page in each of M sectors of the sums, and
    // threads faulting in the same pages at once queue in the kernel.
    AnonymousBytes sums, buffers[BUFFERS];
    AdditiveFftPlan plans[BUFFERS];
    bool mapped = sums.map(static_cast<std::size_t>(R) * M * S);
    for (uint32_t b = 0; b < shape.buffers; ++b)
        mapped = mapped && buffers[b].map(static_cast<std::size_t>(M) * R * S);
    if (!mapped) {
        *error_number = errno;
        *on_archive = false;
        return false;
    }
    const uint64_t page = static_cast<uint64_t>(std::max(1L, sysconf(_SC_PAGESIZE)));
    const uint64_t touches = (sums.size + PIECE - 1) / PIECE;
    shape.reads[0] += touches;
    AdditiveFftPlan finish_plan;
    rs16_finish_plan(code, &finish_plan);

    BuildSchedule schedule(shape, progress, static_cast<uint64_t>(k), M);
    // Chunk j's read tasks: its pieces, chunk 0's touches of the sums, and
    // last its transform's multipliers.
    auto read = [&](uint32_t j, uint64_t p) {
        const auto [l0, l1] = layers_of(j);
        const uint64_t pieces = ((l1 - l0) * R * S + PIECE - 1) / PIECE;
        if (p + 1 == shape.reads[j]) {
            rs16_chunk_plan(code, j, &plans[j % BUFFERS]);
        } else if (p >= pieces) {
            for (uint64_t at = (p - pieces) * PIECE; at < std::min<uint64_t>(sums.size, (p - pieces + 1) * PIECE);
                 at += page)
                sums.data[at] = 0;
        } else if (!read_piece(archive_fd, g.archive_length, l0 * R * S, l1 * R * S, p, buffers[j % BUFFERS].data)) {
            schedule.fail(errno, true);
        }
    };
    auto layer_task = [&](uint32_t j, uint64_t t) {
        // The sectors past the archive's end are zeros, like the partial
        // last sector's tail.
        const uint64_t l0 = layers_of(j).first, l1 = layers_of(j).second;
        const uint8_t* chunk = buffers[j % BUFFERS].data;
        const uint64_t first = l0 + t * LAYERS_PER_TASK;
        for (uint64_t l = first; l < std::min<uint64_t>(l1, first + LAYERS_PER_TASK); ++l) {
            const uint8_t* layer = chunk + (l - l0) * R * S;
            for (uint64_t r = 0; r < R; ++r)
                put_le32(checks.data() + check_offset(g, static_cast<int>(l), r), crc32_compute(layer + r * S, S));
            for (uint64_t gi = 0; gi < g.leaf_groups(); ++gi)
                stripe_leaf(
                    g, gi, static_cast<int>(l), [&](uint64_t d) { return chunk + (d - l0 * R) * S; },
                    leaves.data() + (gi * k + l) * 32);
        }
    };
    auto encode = [&](uint32_t j, uint64_t stream) {
        const uint64_t r = stream / slices;
        const uint64_t at = stream % slices * slice;
        thread_local std::vector<uint8_t> scratch;
        thread_local std::vector<const uint8_t*> data;
        thread_local std::vector<uint8_t*> sum, work;
        data.assign(M, nullptr);
        sum.resize(M);
        work.resize(M);
        for (uint32_t i = 0; i < M; ++i)
            sum[i] = sums.data + (r * M + i) * S + at;
        if (j == shape.chunks) {
            rs16_encode_finish_planned(finish_plan, sum.data(), slice);
            return;
        }
        scratch.resize(static_cast<std::size_t>(M) * slice);
        const uint64_t l0 = layers_of(j).first;
        const uint8_t* chunk = buffers[j % BUFFERS].data;
        for (uint32_t i = 0; i < M; ++i) {
            const uint64_t p = uint64_t{j} * M + i;
            if (p < static_cast<uint64_t>(k))
                data[i] = chunk + ((p - l0) * R + r) * S + at;
            else if (p < static_cast<uint64_t>(k + c))
                data[i] = checks.data() + ((p - k) * R + r) * S + at;
            work[i] = scratch.data() + static_cast<std::size_t>(i) * slice;
        }
        rs16_encode_chunk_planned(code, j, plans[j % BUFFERS], data.data(), sum.data(), work.data(), slice);
    };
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
                uint8_t* at = out.data() + i * f;
                std::memcpy(at + RECORD_FRAME_HEADER, payload, S);
                FrameHeader frame_header;
                frame_header.record_id = header.record_id;
                frame_header.slot = slot + i;
                frame_header.payload_length = g.sector;
                frame_header.payload_crc = crc32_compute(payload, S);
                encode_frame_header(frame_header, at);
            }
            if (!write_all_at(record_fd, out.data(), out.size(), slot * f)) {
                schedule.fail(errno, false);
                return;
            }
            frame += run;
        }
    };

    parallel_for(static_cast<uint64_t>(thread_count()), [&](uint64_t) {
        Work w;
        while (schedule.next(&w)) {
            switch (w.kind) {
            case Work::read:
                read(w.chunk, w.item);
                break;
            case Work::layers:
                layer_task(w.chunk, w.item);
                break;
            case Work::encode:
                encode(w.chunk, w.item);
                break;
            case Work::frames:
                write_frames(w.item);
                break;
            }
            schedule.done(w);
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
