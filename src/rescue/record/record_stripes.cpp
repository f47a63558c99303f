#include "rescue/record/record_stripes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "codec/crc32.h"
#include "codec/sha256.h"
#include "rescue/record/record_rows.h"
#include "rescue/record/stripe_parts.h"
#include "rs/gf_region.h"
#include "rs/rs16_direct.h"
#include "rs/rs16_erasures.h"
#include "rs/rs16_errors.h"
#include "util/byte_order.h"
#include "util/rescue_file.h"
#include "util/thread_pool.h"

namespace {

struct FrameState {
    bool verified = false;  // the frame header checks out and is this slot's
    bool intact = false;    // and its payload is whole and has the CRC
    uint32_t crc = 0;
};

// The state of the frame of `slot` from the `have` bytes of it found
// (bytes; the whole frame when have is the slot size) and its payload.
FrameState frame_state(const LocatedRecord& located, uint64_t slot, const uint8_t* bytes, uint64_t have,
                       const uint8_t* payload)
{
    const RecordGeometry& g = located.header.geometry;
    FrameHeader header;
    FrameState state;
    state.verified = have >= RECORD_FRAME_HEADER && decode_frame_header(bytes, &header) &&
                     header.record_id == located.header.record_id && header.slot == slot &&
                     header.payload_length == g.sector;
    state.crc = state.verified ? header.payload_crc : 0;
    state.intact = state.verified && have == g.slot_size() && crc32_compute(payload, g.sector) == state.crc;
    return state;
}

// Reads frames q R + r0 .. q R + r0 + count - 1 of record layer q, placed by
// the frame map, into states (missing bytes read as zeros).
bool read_layer_frames(int fd, const LocatedRecord& located, int q, uint64_t r0, uint64_t count,
                       FrameState* states, std::vector<uint8_t>* buffer)
{
    const RecordGeometry& g = located.header.geometry;
    const uint64_t f = g.slot_size();
    constexpr uint64_t RUN = 256;
    uint64_t i = 0;
    while (i < count) {
        const uint64_t frame = static_cast<uint64_t>(q) * g.rows + r0 + i;
        const uint64_t slot = frame_slot(g, frame);
        uint64_t run = 1;
        while (i + run < count && run < RUN && frame_slot(g, frame + run) == slot + run)
            ++run;
        const uint64_t found = located.map.run_from(slot, run);
        buffer->resize(run * f);
        uint64_t got = 0;
        if (found > 0) {
            run = found;
            const uint64_t offset = static_cast<uint64_t>(located.map.offset_of(slot));
            const uint64_t wanted = std::min<uint64_t>(run * f, located.file_length - offset);
            const int64_t read = read_up_to_at(fd, buffer->data(), wanted, offset);
            if (read < 0)
                return false;
            got = static_cast<uint64_t>(read);
        }
        std::memset(buffer->data() + got, 0, run * f - got);
        for (uint64_t j = 0; j < run; ++j) {
            const uint8_t* bytes = buffer->data() + j * f;
            const uint64_t have = got > j * f ? std::min(got - j * f, f) : 0;
            states[i + j] = frame_state(located, slot + j, bytes, have, bytes + RECORD_FRAME_HEADER);
        }
        i += run;
    }
    return true;
}

// Every frame's payload, layer q, row r at at[q R + r], read in place: a
// private mapping of the record file (the repair may write over a payload
// in memory; the file stays as it is), with the payloads of frames not
// found whole held in memory (what there is of them, zeros for the rest).
// A mapping costs less than reading a record's worth into fresh memory,
// and it is dropped without that memory's pages to free.
struct RecordPayloads {
    uint8_t* map = nullptr;
    uint64_t map_length = 0;
    std::vector<uint8_t*> at;
    std::vector<uint8_t> held;

    RecordPayloads() = default;
    RecordPayloads(const RecordPayloads&) = delete;
    RecordPayloads& operator=(const RecordPayloads&) = delete;
    ~RecordPayloads()
    {
        if (map != nullptr)
            munmap(map, map_length);
    }
};

// Maps the record's payloads and finds every frame's state (states: one
// for each, in the order of payloads->at). false with errno.
bool map_payloads(int fd, const LocatedRecord& located, RecordPayloads* payloads, FrameState* states)
{
    const RecordGeometry& g = located.header.geometry;
    const uint64_t R = g.rows, S = g.sector, f = g.slot_size();
    const uint64_t frames = static_cast<uint64_t>(g.record_layers()) * R;
    if (located.file_length > 0) {
        void* map = mmap(nullptr, located.file_length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED)
            return false;
        payloads->map = static_cast<uint8_t*>(map);
        payloads->map_length = located.file_length;
    }
    // Where each frame is found, and how much of it: -1 when nowhere.
    std::vector<int64_t> offset(frames);
    uint64_t held = 0;
    for (uint64_t i = 0; i < frames; ++i) {
        const uint64_t slot = frame_slot(g, i);
        offset[i] = located.map.run_from(slot, 1) > 0 ? located.map.offset_of(slot) : -1;
        if (offset[i] < 0 || static_cast<uint64_t>(offset[i]) + f > located.file_length)
            ++held;
    }
    payloads->held.assign(held * S, 0);
    payloads->at.resize(frames);
    held = 0;
    for (uint64_t i = 0; i < frames; ++i) {
        const uint64_t at = offset[i] < 0 ? located.file_length : static_cast<uint64_t>(offset[i]);
        if (at + f <= located.file_length) {
            payloads->at[i] = payloads->map + at + RECORD_FRAME_HEADER;
            continue;
        }
        payloads->at[i] = payloads->held.data() + held++ * S;
        if (at + RECORD_FRAME_HEADER < located.file_length)
            std::memcpy(payloads->at[i], payloads->map + at + RECORD_FRAME_HEADER,
                        located.file_length - at - RECORD_FRAME_HEADER);
    }
    // The states, in tasks of about 1 MiB of payloads.
    const uint64_t per_task = std::max<uint64_t>(1, (uint64_t{1} << 20) / S);
    parallel_for((frames + per_task - 1) / per_task, [&](uint64_t task) {
        for (uint64_t i = task * per_task; i < std::min(frames, (task + 1) * per_task); ++i) {
            const uint64_t at = offset[i] < 0 ? located.file_length : static_cast<uint64_t>(offset[i]);
            const uint64_t have = at < located.file_length ? std::min(f, located.file_length - at) : 0;
            states[i] = frame_state(located, frame_slot(g, i), have > 0 ? payloads->map + at : nullptr, have,
                                    payloads->at[i]);
        }
    });
    return true;
}

}  // namespace

bool count_stripe_frames(int record_fd, const LocatedRecord& located, uint64_t* damaged, int* error_number)
{
    const RecordGeometry& g = located.header.geometry;
    constexpr uint64_t STEP = 4096;
    const uint64_t steps = (g.rows + STEP - 1) / STEP;
    std::atomic<uint64_t> count{0};
    FirstError failure;
    parallel_for(static_cast<uint64_t>(g.record_layers()) * steps, [&](uint64_t task) {
        const int q = static_cast<int>(task / steps);
        const uint64_t r0 = task % steps * STEP;
        const uint64_t n = std::min(STEP, g.rows - r0);
        std::vector<FrameState> states(n);
        std::vector<uint8_t> buffer;
        if (!read_layer_frames(record_fd, located, q, r0, n, states.data(), &buffer)) {
            failure.set(errno);
            return;
        }
        for (const FrameState& s : states)
            count.fetch_add(s.intact ? 0 : 1);
    });
    *error_number = failure.value.load();
    *damaged = count.load();
    return *error_number == 0;
}

namespace {

// A mapping of the archive bytes the repair works on, with the sectors it
// cannot map (past the file's end, or the partial last sector of a longer
// file) held in memory, and the sectors past the archive a shared zero one.
struct SectorStore {
    uint8_t* map = nullptr;
    uint64_t map_length = 0;
    uint64_t first_held = 0;  // sectors from here to D are held
    std::vector<uint8_t> held;
    std::vector<uint8_t> zero;
    uint64_t sector = 0, data_sectors = 0;

    ~SectorStore()
    {
        if (map != nullptr)
            munmap(map, map_length);
    }
    uint8_t* at(uint64_t d)
    {
        if (d >= data_sectors)
            return zero.data();
        if (d >= first_held)
            return held.data() + (d - first_held) * sector;
        return map + d * sector;
    }
};

bool open_store(const StripeRepairInput& in, const RecordGeometry& g, SectorStore* store, StripeFailure* failed)
{
    const uint64_t D = g.data_sectors(), S = g.sector;
    store->sector = S;
    store->data_sectors = D;
    store->zero.assign(S, 0);
    int fd = in.archive_fd;
    uint64_t limit = std::min(in.archive_length, g.archive_length);  // bytes that hold archive data
    if (in.output_fd >= 0) {
        fd = in.output_fd;
        if (ftruncate(fd, static_cast<off_t>(D * S)) != 0) {
            *failed = StripeFailure::output;
            return false;
        }
        limit = D * S;  // the copy's tail is zeros, as the record's sectors are
    }
    store->first_held = limit / S;
    store->map_length = store->first_held * S;
    if (store->map_length > 0) {
        const int protection = PROT_READ | PROT_WRITE;
        void* map = mmap(nullptr, store->map_length, protection, in.output_fd >= 0 ? MAP_SHARED : MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            *failed = in.output_fd >= 0 ? StripeFailure::output : StripeFailure::archive;
            return false;
        }
        store->map = static_cast<uint8_t*>(map);
    }
    store->held.assign((D - store->first_held) * S, 0);
    const uint64_t from = store->first_held * S;
    if (limit > from && read_up_to_at(fd, store->held.data(), limit - from, from) < 0) {
        *failed = in.output_fd >= 0 ? StripeFailure::output : StripeFailure::archive;
        return false;
    }
    return true;
}

// Runs the direct recoveries among `count` tasks (is_direct(i)), each
// plan(i) over the pieces pieces(i, &pointers) fills in (k + m pointers at
// the task's offset; it returns the bytes). The data are summed in ranges
// of pieces, each range into accumulators of its own, spread over the
// workers in batches of bounded memory; the sums are XORed, so the bytes
// restored do not depend on how the ranges fall.
template <typename IsDirect, typename PlanOf, typename PiecesOf>
void restore_directly(std::size_t count, IsDirect is_direct, PlanOf plan, PiecesOf pieces)
{
    constexpr uint32_t RANGE = 1024;                  // data pieces per range
    constexpr uint64_t BATCH_BYTES = uint64_t{64} << 20;  // of accumulators at once
    std::size_t next = 0;
    while (next < count) {
        struct Job {
            std::size_t task;
            std::vector<uint8_t*> pieces;
            std::size_t bytes = 0;
            uint32_t ranges = 0;
            std::vector<uint8_t> sums;  // ranges x accumulators x bytes
        };
        std::vector<Job> jobs;
        uint64_t used = 0;
        for (; next < count && (jobs.empty() || used < BATCH_BYTES); ++next) {
            if (!is_direct(next))
                continue;
            Job job;
            job.task = next;
            job.bytes = pieces(next, &job.pieces);
            const Rs16DirectPlan& p = plan(next);
            job.ranges = (p.code.data + RANGE - 1) / RANGE;
            job.sums.assign(static_cast<std::size_t>(job.ranges) * p.accumulators() * job.bytes, 0);
            used += job.sums.size();
            jobs.push_back(std::move(job));
        }
        std::vector<std::pair<std::size_t, uint32_t>> work;
        for (std::size_t j = 0; j < jobs.size(); ++j)
            for (uint32_t g = 0; g < jobs[j].ranges; ++g)
                work.push_back({j, g});
        auto sums_of = [&](Job& job, uint32_t range, std::vector<uint8_t*>* out) {
            const uint32_t a = plan(job.task).accumulators();
            out->resize(a);
            for (uint32_t x = 0; x < a; ++x)
                (*out)[x] = job.sums.data() + (static_cast<std::size_t>(range) * a + x) * job.bytes;
        };
        parallel_for(work.size(), [&](uint64_t w) {
            Job& job = jobs[work[w].first];
            const uint32_t range = work[w].second;
            const Rs16DirectPlan& p = plan(job.task);
            std::vector<uint8_t*> sums;
            sums_of(job, range, &sums);
            rs16_direct_accumulate(p, range * RANGE, std::min(p.code.data, (range + 1) * RANGE), job.pieces.data(),
                                   sums.data(), job.bytes);
        });
        parallel_for(jobs.size(), [&](uint64_t j) {
            Job& job = jobs[j];
            const std::size_t whole = static_cast<std::size_t>(plan(job.task).accumulators()) * job.bytes;
            for (uint32_t range = 1; range < job.ranges; ++range)
                gf_region_add(job.sums.data(), job.sums.data() + range * whole, whole);
            std::vector<uint8_t*> sums;
            sums_of(job, 0, &sums);
            rs16_direct_finish(plan(job.task), job.pieces.data(), sums.data(), job.bytes);
        });
    }
}

enum class Check : uint8_t { primary, copy, lost };

// The symbols [a, b) of a sector that lie in runs of zeros, as a lost or
// cut-off stretch leaves them: runs of at least 16 bytes and, with edges,
// any run at either end of the sector, which may be the end of a stretch
// lost across sectors, however short.
std::vector<std::pair<uint32_t, uint32_t>> zero_runs(const uint8_t* bytes, uint32_t size, bool edges)
{
    constexpr uint32_t LEAST_RUN = 16;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t i = 0; i < size;) {
        if (bytes[i] != 0) {
            ++i;
            continue;
        }
        uint32_t j = i;
        while (j < size && bytes[j] == 0)
            ++j;
        const uint32_t a = i & ~1u, b = (j + 1) & ~1u;  // the symbols it touches
        const bool edge = edges && (i == 0 || j == size);
        if ((j - i >= LEAST_RUN || edge) && b > a)
            runs.push_back({a, b});
        i = j;
    }
    return runs;
}

}  // namespace

bool repair_stripes(const StripeRepairInput& in, StripeCounts* counts, uint8_t digest[32], int* error_number,
                    StripeFailure* failed)
{
    const LocatedRecord& located = *in.located;
    const RecordGeometry& g = located.header.geometry;
    const uint64_t R = g.rows, S = g.sector, D = g.data_sectors();
    const int k = g.data_layers, c = g.check_layers, m = g.parity_layers;
    const int layers = g.record_layers();
    const bool copies = g.check_copies();
    *counts = StripeCounts{};
    *failed = StripeFailure::none;

    // Every frame's payload and state, layer q, row r at q R + r.
    RecordPayloads payloads;
    std::vector<FrameState> frames(static_cast<std::size_t>(layers) * R);
    if (!map_payloads(in.record_fd, located, &payloads, frames.data())) {
        *error_number = errno;
        *failed = StripeFailure::record;
        return false;
    }
    for (const FrameState& s : frames)
        counts->damaged_frames += s.intact ? 0 : 1;
    auto payload = [&](int q, uint64_t r) { return payloads.at[static_cast<uint64_t>(q) * R + r]; };

    // The checksum sectors: each from the first copy that checks out.
    std::vector<Check> check(static_cast<std::size_t>(c) * R);
    for (int q = 0; q < c; ++q)
        for (uint64_t r = 0; r < R; ++r) {
            Check& state = check[q * R + r];
            state = Check::lost;
            if (frames[q * R + r].intact) {
                state = Check::primary;
            } else if (copies && frames[(c + m + q) * R + r].intact) {
                state = Check::copy;
                std::memcpy(payload(q, r), payload(c + m + q, r), S);
            }
        }
    auto check_state = [&](int l, uint64_t r) { return check[static_cast<std::size_t>(4 * static_cast<uint64_t>(l) / S) * R + r]; };
    auto stored_crc = [&](int l, uint64_t r) {
        const uint64_t at = 4 * static_cast<uint64_t>(l);
        return get_le32(payload(static_cast<int>(at / S), r) + at % S);
    };

    SectorStore store;
    if (!open_store(in, g, &store, failed)) {
        *error_number = errno;
        return false;
    }
    // The CRC of every data sector as found.
    std::vector<uint32_t> found(D);
    if (in.known_crcs != nullptr && in.known_crcs->size() >= D) {
        std::copy(in.known_crcs->begin(), in.known_crcs->begin() + static_cast<std::ptrdiff_t>(D), found.begin());
    } else {
        parallel_for((D + 255) / 256, [&](uint64_t t) {
            for (uint64_t d = t * 256; d < std::min(D, t * 256 + 256); ++d)
                found[d] = crc32_compute(store.at(d), S);
        });
    }
    const uint64_t present_limit = std::min(in.archive_length, g.archive_length);
    auto missing = [&](uint64_t d) { return present_limit < std::min(g.archive_length, (d + 1) * S); };

    // A checksum sector lost in both copies still vouches for the sectors
    // whose CRC it holds as read (in either copy): damage to it spoils only
    // the entries it hits, and a sector that matches one is as protected.
    auto vouches = [&](int l, uint64_t r, uint32_t crc) {
        const uint64_t at = 4 * static_cast<uint64_t>(l);
        const int q = static_cast<int>(at / S);
        return get_le32(payload(q, r) + at % S) == crc ||
               (copies && get_le32(payload(c + m + q, r) + at % S) == crc);
    };
    std::vector<uint8_t> vouched(D, 0);

    // Stripes with more failing sectors than parity: bit errors and bad
    // bytes scattered over them leave few wrong symbols in each column,
    // which the code corrects as errors where erasures cannot. What it
    // corrects is kept only when it has its CRC-32; the rest is read back
    // as found, and left to the erasures below.
    std::vector<uint8_t> fixed(D, 0);
    {
        auto all_zero = [&](const uint8_t* bytes) {
            return bytes[0] == 0 && std::memcmp(bytes, bytes + 1, S - 1) == 0;
        };
        const uint32_t pieces_per_stripe = static_cast<uint32_t>(k + c + m);
        std::vector<std::vector<Rs16Piece>> kinds(R);
        std::vector<Rs16ErrorsPlan> error_plans(R);
        std::vector<uint8_t> planned(R, 0);
        parallel_for(R, [&](uint64_t r) {
            std::vector<Rs16Piece>& kind = kinds[r];
            kind.assign(pieces_per_stripe, Rs16Piece::trusted);
            uint32_t failing = 0;
            for (int l = 0; l < k; ++l) {
                const uint64_t d = static_cast<uint64_t>(l) * R + r;
                if (d >= D)
                    continue;
                const bool lost_check = check_state(l, r) == Check::lost;
                const bool bad = missing(d) || (!lost_check && found[d] != stored_crc(l, r));
                failing += bad ? 1 : 0;
                if (missing(d))
                    kind[l] = Rs16Piece::erased;
                else if (bad || (lost_check && !vouches(l, r, found[d])))
                    kind[l] = Rs16Piece::candidate;
            }
            for (int q = 0; q < c; ++q)
                if (check[q * R + r] == Check::lost) {
                    ++failing;
                    const bool any_header = frames[q * R + r].verified ||
                                            (copies && frames[(c + m + q) * R + r].verified);
                    kind[k + q] = any_header && !all_zero(payload(q, r)) ? Rs16Piece::candidate : Rs16Piece::erased;
                }
            for (int t = 0; t < m; ++t) {
                const FrameState& s = frames[(c + t) * R + r];
                if (!s.intact) {
                    ++failing;
                    kind[k + c + t] =
                        s.verified && !all_zero(payload(c + t, r)) ? Rs16Piece::candidate : Rs16Piece::erased;
                }
            }
            // Sectors with no checksum that vouches for them count too: the
            // erasures below cannot take them all.
            uint32_t doubtful = 0;
            for (const Rs16Piece p : kind)
                doubtful += p != Rs16Piece::trusted ? 1 : 0;
            if (std::max(failing, doubtful) <= static_cast<uint32_t>(m))
                return;
            // A failing sector that is all zeros is lost, not mistaken.
            for (int l = 0; l < k; ++l) {
                const uint64_t d = static_cast<uint64_t>(l) * R + r;
                if (kind[l] == Rs16Piece::candidate && check_state(l, r) != Check::lost && all_zero(store.at(d)))
                    kind[l] = Rs16Piece::erased;
            }
            planned[r] = rs16_plan_errors(stripe_code(g), kind.data(), &error_plans[r]) ? 1 : 0;
        });
        std::vector<uint64_t> stripes;
        for (uint64_t r = 0; r < R; ++r)
            if (planned[r])
                stripes.push_back(r);
        // Columns are independent: slices only spread the work over the
        // cores, and the bytes come out the same however it is cut. Within
        // a slice, a candidate's runs of zeros are erasures.
        uint32_t slice = g.sector;
        while (slice > 128 && stripes.size() * (g.sector / slice) < 64)
            slice /= 2;
        struct ErrorTask {
            uint64_t row;
            uint32_t begin, end;
            std::vector<uint32_t> erased;
        };
        std::vector<std::vector<ErrorTask>> stripe_tasks(stripes.size());
        parallel_for(stripes.size(), [&](uint64_t i) {
            const uint64_t r = stripes[i];
            const Rs16ErrorsPlan& plan = error_plans[r];
            std::vector<std::vector<std::pair<uint32_t, uint32_t>>> runs(plan.candidates);
            std::vector<uint32_t> cuts;
            for (uint32_t a = 0; a < plan.candidates; ++a) {
                const uint32_t p = plan.piece[a];
                runs[a] = zero_runs(p < static_cast<uint32_t>(k) ? store.at(static_cast<uint64_t>(p) * R + r)
                                                                 : payload(static_cast<int>(p) - k, r),
                                    g.sector, false);
                for (const auto& [from, to] : runs[a]) {
                    cuts.push_back(from);
                    cuts.push_back(to);
                }
            }
            // Each cut costs a pass over the stripe: past a few, none.
            constexpr std::size_t MOST_CUTS = 64;
            if (cuts.size() > MOST_CUTS)
                cuts.clear();
            for (uint32_t at = 0; at <= g.sector; at += slice)
                cuts.push_back(at);
            std::sort(cuts.begin(), cuts.end());
            cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
            const bool with_runs = cuts.size() > g.sector / slice + 1;
            for (std::size_t j = 0; j + 1 < cuts.size(); ++j) {
                ErrorTask task{r, cuts[j], cuts[j + 1], {}};
                for (uint32_t a = 0; a < plan.candidates && with_runs; ++a)
                    for (const auto& [from, to] : runs[a])
                        if (from <= task.begin && task.end <= to) {
                            task.erased.push_back(a);
                            break;
                        }
                stripe_tasks[i].push_back(std::move(task));
            }
        });
        std::vector<ErrorTask> error_tasks;
        for (auto& list : stripe_tasks)
            for (auto& task : list)
                error_tasks.push_back(std::move(task));
        // The record's pieces as read, to put back what does not check out.
        std::vector<std::vector<uint8_t>> record_as_read(stripes.size());
        for (std::size_t i = 0; i < stripes.size(); ++i)
            for (int q = 0; q < c + m; ++q)
                if (kinds[stripes[i]][k + q] != Rs16Piece::trusted) {
                    const uint8_t* at = payload(q, stripes[i]);
                    record_as_read[i].insert(record_as_read[i].end(), at, at + S);
                }
        parallel_for(error_tasks.size(), [&](uint64_t i) {
            const ErrorTask& task = error_tasks[i];
            std::vector<uint8_t*> pieces(pieces_per_stripe);
            for (int p = 0; p < k + c + m; ++p)
                pieces[p] = (p < k ? store.at(static_cast<uint64_t>(p) * R + task.row) : payload(p - k, task.row)) +
                            task.begin;
            Rs16ErrorsResult result;
            rs16_correct_errors(error_plans[task.row], pieces.data(), task.end - task.begin, task.erased, &result);
        });
        FirstError reread;
        parallel_for(stripes.size(), [&](uint64_t i) {
            const uint64_t r = stripes[i];
            const std::vector<Rs16Piece>& kind = kinds[r];
            std::size_t next = 0;
            for (int q = 0; q < c + m; ++q) {
                if (kind[k + q] == Rs16Piece::trusted)
                    continue;
                const uint32_t crc = crc32_compute(payload(q, r), S);
                bool whole = false;
                if (q < c) {
                    const FrameState& primary = frames[q * R + r];
                    const FrameState* copy = copies ? &frames[(c + m + q) * R + r] : nullptr;
                    whole = (primary.verified && primary.crc == crc) ||
                            (copy != nullptr && copy->verified && copy->crc == crc);
                    if (whole)
                        check[q * R + r] = Check::primary;
                } else {
                    FrameState& s = frames[q * R + r];
                    whole = s.verified && s.crc == crc;
                    s.intact = whole;
                }
                if (!whole)
                    std::memcpy(payload(q, r), record_as_read[i].data() + next * S, S);
                ++next;
            }
        });
        // Then the data sectors, against the checksums now known.
        constexpr int LAYERS_PER_TASK = 64;
        const uint64_t layer_tasks = (static_cast<uint64_t>(k) + LAYERS_PER_TASK - 1) / LAYERS_PER_TASK;
        parallel_for(stripes.size() * layer_tasks, [&](uint64_t task) {
            const uint64_t r = stripes[task / layer_tasks];
            const std::vector<Rs16Piece>& kind = kinds[r];
            const int first = static_cast<int>(task % layer_tasks) * LAYERS_PER_TASK;
            for (int l = first; l < std::min(k, first + LAYERS_PER_TASK); ++l) {
                const uint64_t d = static_cast<uint64_t>(l) * R + r;
                if (d >= D || kind[l] == Rs16Piece::trusted)
                    continue;
                uint8_t* sector = store.at(d);
                const uint32_t crc = crc32_compute(sector, S);
                if (!missing(d) && check_state(l, r) != Check::lost && crc == stored_crc(l, r)) {
                    fixed[d] = crc != found[d];
                    found[d] = crc;
                    continue;
                }
                // Back as found: the archive's bytes, zeros past them.
                const uint64_t offset = d * S;
                const uint64_t wanted = offset < present_limit ? std::min<uint64_t>(S, present_limit - offset) : 0;
                const int64_t got = wanted > 0 ? read_up_to_at(in.archive_fd, sector, wanted, offset) : 0;
                if (got < 0) {
                    reread.set(errno);
                    continue;
                }
                std::memset(sector + got, 0, S - static_cast<uint64_t>(got));
            }
        });
        if (reread.value.load() != 0) {
            *error_number = reread.value.load();
            *failed = StripeFailure::archive;
            return false;
        }
    }

    // Per stripe: what to erase, and whether the code can restore it.
    std::vector<std::vector<uint8_t>> lost(R);
    std::vector<uint8_t> solvable(R, 0);
    parallel_for(R, [&](uint64_t r) {
        std::vector<uint8_t>& e = lost[r];
        e.assign(static_cast<std::size_t>(k + c + m), 0);
        uint32_t sure = 0, unsure = 0;
        std::vector<uint8_t> uncertain(k, 0);
        for (int l = 0; l < k; ++l) {
            const uint64_t d = static_cast<uint64_t>(l) * R + r;
            if (d >= D)
                continue;
            if (missing(d) || (check_state(l, r) != Check::lost && found[d] != stored_crc(l, r))) {
                e[l] = 1;
                ++sure;
            } else if (check_state(l, r) == Check::lost) {
                vouched[d] = vouches(l, r, found[d]);
                if (!vouched[d]) {
                    uncertain[l] = 1;
                    ++unsure;
                }
            }
        }
        for (int q = 0; q < c; ++q)
            if (check[q * R + r] == Check::lost) {
                e[k + q] = 1;
                ++sure;
            }
        for (int t = 0; t < m; ++t)
            if (!frames[(c + t) * R + r].intact) {
                e[k + c + t] = 1;
                ++sure;
            }
        // Sectors whose checksum is lost in both copies are erased too when
        // the parity allows; else they are trusted, and what is restored
        // from them must still check out.
        if (sure + unsure <= static_cast<uint32_t>(m))
            for (int l = 0; l < k; ++l)
                e[l] |= uncertain[l];
        solvable[r] = sure <= static_cast<uint32_t>(m) && sure > 0;
    });

    const Rs16Code code = stripe_code(g);
    auto piece = [&](uint64_t r, int p) -> uint8_t* {
        if (p < k)
            return store.at(static_cast<uint64_t>(p) * R + r);
        return payload(p - k, r);  // checksum sector p - k, or parity p - k - c
    };
    // One recovery: a plan, and the byte range of the stripe's sectors it
    // restores. A stripe with few lost sectors is restored directly from
    // the parity's coefficients (rs16_direct.h), for less than the
    // transforms' cost; both restore the same bytes.
    struct Task {
        uint64_t row;
        std::size_t plan;
        uint32_t begin, end;
        bool direct;
    };
    std::vector<Rs16Recovery> plans;
    std::vector<Rs16DirectPlan> direct_plans;
    std::vector<Task> tasks;
    auto plan_for = [&](uint64_t r, const std::vector<uint8_t>& marks, uint32_t begin, uint32_t end) {
        std::unique_ptr<bool[]> mark(new bool[k + c + m]);
        uint32_t lost_data = 0, lost_parity = 0;
        for (int p = 0; p < k + c + m; ++p) {
            mark[p] = marks[p] != 0;
            if (mark[p])
                ++(p < k + c ? lost_data : lost_parity);
        }
        if (rs16_direct_cost(code, lost_data, lost_parity) < rs16_transform_cost(code)) {
            Rs16DirectPlan plan;
            if (!rs16_plan_direct(code, mark.get(), &plan))
                return false;
            direct_plans.push_back(std::move(plan));
            tasks.push_back(Task{r, direct_plans.size() - 1, begin, end, true});
            return true;
        }
        Rs16Recovery plan;
        if (!rs16_plan_recovery(code, mark.get(), &plan))
            return false;
        plans.push_back(std::move(plan));
        tasks.push_back(Task{r, plans.size() - 1, begin, end, false});
        return true;
    };
    for (uint64_t r = 0; r < R; ++r) {
        if (solvable[r]) {
            solvable[r] = plan_for(r, lost[r], 0, g.sector) ? 1 : 0;
            continue;
        }
        // More sectors fail their checks than the stripe has parity: the
        // bytes that are clearly gone (runs of zeros, as a lost or cut-off
        // stretch leaves them) may still be few enough in every column.
        // The rest of a failing sector is trusted; what is restored from a
        // wrong one fails its CRC and is put back.
        std::vector<std::vector<std::pair<uint32_t, uint32_t>>> gone(k + c + m);
        std::vector<uint32_t> cuts{0, g.sector};
        for (int p = 0; p < k + c + m; ++p) {
            if (!lost[r][p])
                continue;
            gone[p] = zero_runs(piece(r, p), g.sector, true);
            for (const auto& [a, b] : gone[p]) {
                cuts.push_back(a);
                cuts.push_back(b);
            }
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        std::vector<uint8_t> marks(k + c + m), union_marks(k + c + m, 0);
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
            const uint32_t a = cuts[i], b = cuts[i + 1];
            std::fill(marks.begin(), marks.end(), 0);
            // Longer runs first: a long one is a loss, a short one as often
            // the data's own zeros, which are right as they stand.
            std::vector<std::pair<uint32_t, int>> covering;
            for (int p = 0; p < k + c + m; ++p)
                for (const auto& run : gone[p])
                    if (run.first <= a && b <= run.second) {
                        covering.push_back({run.second - run.first, p});
                        break;
                    }
            std::sort(covering.begin(), covering.end(),
                      [](const auto& x, const auto& y) { return x.first != y.first ? x.first > y.first : x.second < y.second; });
            if (covering.size() > static_cast<std::size_t>(m))
                covering.resize(static_cast<std::size_t>(m));
            for (const auto& [length, p] : covering)
                marks[p] = 1;
            if (covering.empty() || !plan_for(r, marks, a, b))
                continue;
            for (int p = 0; p < k + c + m; ++p)
                union_marks[p] |= marks[p];
            solvable[r] = 1;
        }
        if (solvable[r])
            lost[r] = union_marks;
    }

    // The erased data sectors as found, to put back where a restored one
    // does not check out.
    std::vector<uint64_t> erased;
    for (uint64_t r = 0; r < R; ++r)
        if (solvable[r])
            for (int l = 0; l < k; ++l)
                if (lost[r][l] && static_cast<uint64_t>(l) * R + r < D)
                    erased.push_back(static_cast<uint64_t>(l) * R + r);
    std::sort(erased.begin(), erased.end());
    std::vector<uint8_t> as_found(erased.size() * S);
    parallel_for(erased.size(), [&](uint64_t i) { std::memcpy(as_found.data() + i * S, store.at(erased[i]), S); });

    // The recovery works on n pieces of its slice per task: at most 8 MiB.
    uint32_t slice = slice_bytes(g);
    while (slice > 64 && uint64_t{rs16_work_pieces(code)} * slice > (uint64_t{8} << 20))
        slice /= 2;
    std::vector<Task> parts;
    for (const Task& t : tasks)
        if (!t.direct)
            for (uint32_t a = t.begin; a < t.end; a += slice)
                parts.push_back(Task{t.row, t.plan, a, std::min(t.end, a + slice), false});
    std::vector<uint64_t> todo;
    for (uint64_t r = 0; r < R; ++r)
        if (solvable[r])
            todo.push_back(r);
    AdditiveFftPlan transform;
    if (!parts.empty())
        rs16_recovery_transform(code, &transform);
    parallel_for(parts.size(), [&](uint64_t i) {
        const Task& t = parts[i];
        thread_local std::vector<uint8_t> work_bytes;
        work_bytes.resize(static_cast<std::size_t>(rs16_work_pieces(code)) * slice);
        std::vector<uint8_t*> pieces(k + c + m), work(rs16_work_pieces(code));
        for (int p = 0; p < k + c + m; ++p)
            pieces[p] = piece(t.row, p) + t.begin;
        for (uint32_t u = 0; u < work.size(); ++u)
            work[u] = work_bytes.data() + static_cast<std::size_t>(u) * slice;
        rs16_recover_planned(plans[t.plan], transform, pieces.data(), work.data(), t.end - t.begin);
    });
    restore_directly(
        tasks.size(), [&](std::size_t i) { return tasks[i].direct; },
        [&](std::size_t i) -> const Rs16DirectPlan& { return direct_plans[tasks[i].plan]; },
        [&](std::size_t i, std::vector<uint8_t*>* pieces) {
            pieces->resize(static_cast<std::size_t>(k + c + m));
            for (int p = 0; p < k + c + m; ++p)
                (*pieces)[p] = piece(tasks[i].row, p) + tasks[i].begin;
            return tasks[i].end - tasks[i].begin;
        });

    // Restored checksum sectors whose frame header survived (in either
    // copy) must have its CRC; a stripe whose restored checksums do not is
    // put back as found.
    std::vector<uint8_t> trusted(R, 1);
    for (const uint64_t r : todo)
        for (int q = 0; q < c; ++q)
            if (check[q * R + r] == Check::lost) {
                const uint32_t crc = crc32_compute(payload(q, r), S);
                const FrameState& s = frames[q * R + r];
                const bool copy_differs = copies && frames[(c + m + q) * R + r].verified &&
                                          crc != frames[(c + m + q) * R + r].crc;
                if ((s.verified && crc != s.crc) || copy_differs)
                    trusted[r] = 0;
            }
    // Each data sector: damaged as found, restored when it now checks out.
    std::vector<uint8_t> changed(fixed);
    std::atomic<uint64_t> damaged{0}, unrepaired{0}, unrepaired_bytes{0}, matched{0};
    constexpr uint64_t SECTORS_PER_TASK = 4096;
    parallel_for((D + SECTORS_PER_TASK - 1) / SECTORS_PER_TASK, [&](uint64_t t) {
        // Counted here and added once: shared counters taken for every
        // sector would make the threads queue for them.
        uint64_t task_damaged = 0, task_matched = 0, task_unrepaired = 0, task_unrepaired_bytes = 0;
        for (uint64_t d = t * SECTORS_PER_TASK; d < std::min(D, (t + 1) * SECTORS_PER_TASK); ++d) {
            const int l = static_cast<int>(d / R);
            const uint64_t r = d % R;
            const bool recovered = solvable[r] != 0;
            const bool known = check_state(l, r) != Check::lost || (recovered && trusted[r]);
            const bool gone = missing(d);
            const bool found_ok = !gone && ((known && found[d] == stored_crc(l, r)) || vouched[d]);
            const bool bad = gone || fixed[d] || (known && !found_ok);
            if (bad)
                ++task_damaged;
            else if (found_ok)
                ++task_matched;
            bool final_ok = found_ok;
            const bool restored_here = recovered && lost[r][l];
            if (restored_here) {
                const std::size_t place =
                    static_cast<std::size_t>(std::lower_bound(erased.begin(), erased.end(), d) - erased.begin());
                const uint8_t* before = as_found.data() + place * S;
                final_ok = trusted[r] && known && crc32_compute(store.at(d), S) == stored_crc(l, r);
                if (!final_ok)
                    std::memcpy(store.at(d), before, S);
                else
                    changed[d] = std::memcmp(store.at(d), before, S) != 0;
            }
            if ((bad || restored_here) && !final_ok) {
                ++task_unrepaired;
                task_unrepaired_bytes += bytes_within(g, l, r, g.archive_length);
            }
        }
        damaged.fetch_add(task_damaged);
        matched.fetch_add(task_matched);
        unrepaired.fetch_add(task_unrepaired);
        unrepaired_bytes.fetch_add(task_unrepaired_bytes);
    });
    counts->damaged = damaged.load();
    counts->unrepaired = unrepaired.load();
    counts->unrepaired_bytes = unrepaired_bytes.load();
    counts->matched = matched.load();

    // The tree hash of the result: unchanged leaves from before.
    // Leaf gi k + l covers the sectors l R + r of rows r in leaf group gi.
    const uint64_t leaf_count = g.leaf_groups() * static_cast<uint64_t>(k);
    const bool have_leaves = in.known_leaves != nullptr && in.known_leaves->size() == leaf_count * 32;
    std::vector<uint8_t> leaves = have_leaves ? *in.known_leaves : std::vector<uint8_t>(leaf_count * 32);
    std::vector<uint64_t> touched;
    if (have_leaves) {
        for (uint64_t d = 0; d < D; ++d)
            if (changed[d])
                touched.push_back(d % R / g.leaf_rows * k + d / R);
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    } else {
        touched.resize(leaf_count);
        for (uint64_t task = 0; task < leaf_count; ++task)
            touched[task] = task;
    }
    constexpr uint64_t LEAVES_PER_TASK = 64;
    parallel_for((touched.size() + LEAVES_PER_TASK - 1) / LEAVES_PER_TASK, [&](uint64_t t) {
        for (uint64_t i = t * LEAVES_PER_TASK; i < std::min<uint64_t>(touched.size(), (t + 1) * LEAVES_PER_TASK); ++i) {
            const uint64_t task = touched[i];
            stripe_leaf(g, task / k, static_cast<int>(task % k), [&](uint64_t d) { return store.at(d); },
                        leaves.data() + task * 32);
        }
    });
    TreeHash tree(g);
    tree.add(leaves.data(), leaves.size());
    tree.finish(digest);
    // Sectors held in memory go to the output.
    if (in.output_fd >= 0 && !store.held.empty() &&
        !write_all_at(in.output_fd, store.held.data(), store.held.size(), store.first_held * S)) {
        *error_number = errno;
        *failed = StripeFailure::output;
        return false;
    }
    return true;
}
