// Archive creation (-c) and the entry writer shared with append.
#include "fs/create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_lock.h"
#include "archive/entry_coding.h"
#include "archive/rollback_journal.h"
#include "archive/format.h"
#include "codec/entry_codec.h"
#include "codec/entry_stream.h"
#include "codec/lz_stage.h"
#include "codec/sha256.h"
#include "fs/paths.h"
#include "util/alloc.h"
#include "util/memory_budget.h"
#include "util/open_file.h"
#include "util/thread_pool.h"
#include "util/progress.h"
#include "util/publish.h"
#include "util/spool.h"

namespace {

// The first input without trailing '/', followed by ".ulvr": photos/ ->
// photos.ulvr, docs/report.txt -> docs/report.txt.ulvr. An input whose last
// component is "." or ".." names a directory by its place, not its name:
// the archive is named after the directory and sits beside it (. in
// /home/u/docs -> /home/u/docs.ulvr), never inside the tree being walked.
// False when there is no name to take (the root directory).
bool derived_archive_name(const char* input, std::string* archive_name)
{
    std::string name = input;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    const std::string last = last_path_component(name);
    if (name == "/")
        return false;
    if (last != "." && last != "..") {
        *archive_name = name + ".ulvr";
        return true;
    }
    std::string directory;
    if (resolve_input_path(name.c_str(), &directory) != 0 || directory == "/")
        return false;
    *archive_name = parent_directory(directory);
    if (archive_name->back() != '/')
        *archive_name += '/';
    *archive_name += last_path_component(directory) + ".ulvr";
    return true;
}

// True when writing archive_path would destroy the single input: the same
// absolute path, or (however either is spelled) the same existing file.
bool output_is_the_input(const char* input, const char* archive_name,
                         const std::string& absolute_archive)
{
    std::string resolved;
    if (resolve_input_path(input, &resolved) == 0 && resolved == absolute_archive)
        return true;
    FileIdentity input_identity, output_identity;
    return read_file_identity(input, &input_identity) &&
           read_file_identity(archive_name, &output_identity) && input_identity == output_identity;
}

// Tells a failed write of an entry to the archive being written.
int report_write_failure(const FsReporter& reporter, const char* archive_name, int error)
{
    fs_tell(reporter, FsEvent::cannot_write, archive_name, error != 0 ? error : EIO);
    return -1;
}

EntryRecord directory_record(const InputItem& item, const EncodeSettings& settings)
{
    EntryRecord record;
    record.path = item.stored_path;
    record.level = static_cast<uint8_t>(settings.level);
    record.rs_level = 0;
    record.flags = ENTRY_FLAG_DIR;
    sha256_compute(nullptr, 0, record.sha256);
    record.crc16 = 0xFFFF;  // CRC-16 of empty input
    record.bch_poly_id = 0;
    record.mode = item.mode;
    record.mtime = item.mtime;
    return record;
}

// Consecutive entries' bytes written straight to the archive's descriptor
// (see write_entries): the writer adds each entry's header and stored bytes
// at the next offset, in order; a run of them is written in one call while
// the writer goes on, at most a few runs waiting at a time. The runs are
// written one after another by a single task at a time: writes to one file
// take its inode's lock in turn, and threads writing at once would only
// spin on that lock, taking the cores the encoders need.
class DirectWriter {
public:
    DirectWriter(PublishFile* file, uint64_t position) : file_(file), position_(position) {}
    ~DirectWriter()
    {
        // A drain that never started writes nothing now; one that did is
        // waited for, since it writes from the runs this object owns.
        if (drain_)
            cancel_or_wait_task(drain_);
    }

    // Adds an entry (its header, its path, and stored_size bytes that the
    // writer now owns); 0, or the errno value of a failed write found.
    int add(const EntryRecord& record, MallocPtr<uint8_t> stored, uint64_t stored_size)
    {
        if (!filling_) {
            filling_ = std::make_unique<Run>();
            filling_->offset = position_;
        }
        Run& run = *filling_;
        const std::size_t header_at = run.headers.size();
        const std::size_t header_size = ENTRY_HEADER_SIZE + record.path.size();
        run.headers.resize(header_at + header_size);
        if (encode_entry_header(record, run.headers.data() + header_at) != 0)
            return EIO;
        std::memcpy(run.headers.data() + header_at + ENTRY_HEADER_SIZE, record.path.data(), record.path.size());
        run.pieces.push_back(Piece{header_at, header_size, std::move(stored), stored_size});
        const uint64_t bytes = header_size + stored_size;
        run.bytes += bytes;
        position_ += bytes;
        if (run.bytes < RUN_BYTES && run.pieces.size() < RUN_PIECES)
            return 0;
        return start_run();
    }

    // Writes what is waiting and waits for every write; 0 or an errno value.
    int finish()
    {
        int error = start_run();
        while (!handed_.empty()) {
            const int failed = collect_oldest();  // every run, so that none is left behind
            error = error != 0 ? error : failed;
        }
        return error;
    }

    // Where the next entry goes: after a finish, where the stream is to go
    // on (and, after the stream wrote entries itself, its new end).
    uint64_t position() const { return position_; }
    void move_to(uint64_t position) { position_ = position; }

private:
    struct Piece {
        std::size_t header_at = 0;  // in the run's headers
        std::size_t header_size = 0;
        MallocPtr<uint8_t> stored;
        uint64_t stored_size = 0;
    };
    struct Run {
        uint64_t offset = 0;
        uint64_t bytes = 0;
        std::vector<uint8_t> headers;  // every piece's header and path, one after another
        std::vector<Piece> pieces;
        int error = 0;
        bool written = false;  // under the writer's mutex
    };
    // Runs of about this many bytes, or of this many entries; at most
    // MAX_RUNS handed over and not yet collected.
    static constexpr uint64_t RUN_BYTES = uint64_t{4} << 20;
    static constexpr std::size_t RUN_PIECES = 512;
    static constexpr std::size_t MAX_RUNS = 4;

    static void write_run(int fd, PublishFile* file, Run* run)
    {
        std::vector<iovec> pieces;
        pieces.reserve(2 * run->pieces.size());
        for (Piece& piece : run->pieces) {
            pieces.push_back({run->headers.data() + piece.header_at, piece.header_size});
            if (piece.stored_size > 0)
                pieces.push_back({piece.stored.get(), static_cast<std::size_t>(piece.stored_size)});
        }
        if (!write_pieces_at(fd, pieces.data(), pieces.size(), run->offset))
            run->error = errno != 0 ? errno : EIO;
        else
            file->wrote(run->bytes);
        run->pieces.clear();  // the stored bytes go as soon as they are written
        run->headers.clear();
    }

    // Writes the queued runs in order until none is left; the one task
    // that does so at a time.
    void drain()
    {
        const int fd = file_->fd();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!queued_.empty()) {
            Run* run = queued_.front();
            queued_.pop_front();
            lock.unlock();
            write_run(fd, file_, run);
            lock.lock();
            run->written = true;
            written_.notify_all();
        }
        draining_ = false;
    }

    int start_run()
    {
        if (!filling_)
            return 0;
        Run* run = filling_.get();
        handed_.push_back(std::move(filling_));
        bool start = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queued_.push_back(run);
            start = !draining_;
            draining_ = true;
        }
        if (start) {
            // The drain before has left its loop: only this one touches the
            // queue from here on.
            if (drain_)
                wait_task(drain_);
            // Ahead of the encoders' queued work: otherwise the drain
            // reaches a thread late, and the thread adding entries ends up
            // writing the runs itself.
            drain_ = start_task_first([this] { drain(); });
        }
        return handed_.size() > MAX_RUNS ? collect_oldest() : 0;
    }

    int collect_oldest()
    {
        std::unique_ptr<Run> run = std::move(handed_.front());
        handed_.pop_front();
        // With no thread to take it, the drain runs here.
        (void)try_run_task(drain_);
        std::unique_lock<std::mutex> lock(mutex_);
        written_.wait(lock, [&] { return run->written; });
        return run->error;
    }

    PublishFile* file_;
    uint64_t position_;
    std::unique_ptr<Run> filling_;
    std::deque<std::unique_ptr<Run>> handed_;  // to the drain, oldest first
    std::mutex mutex_;
    std::condition_variable written_;
    std::deque<Run*> queued_;  // not yet taken by the drain (under mutex_)
    bool draining_ = false;    // a drain has been started and not left its loop (under mutex_)
    TaskHandle drain_;         // the last drain started
};

int write_directory_entry(std::FILE* out, const char* archive_name, const InputItem& item,
                          const EncodeSettings& settings, DirectWriter* direct, const FsReporter& reporter)
{
    const EntryRecord record = directory_record(item, settings);
    errno = 0;
    if (direct != nullptr) {
        if (int error = direct->add(record, nullptr, 0); error != 0)
            return report_write_failure(reporter, archive_name, error);
    } else if (write_entry_header(out, record) != 0) {
        return report_write_failure(reporter, archive_name, errno);
    }
    fs_tell(reporter, FsEvent::stored_directory, item.stored_path);
    return 0;
}

// Writes bytes over what the stream holds at offset and leaves the
// stream where it was (the stream may have no descriptor of its own).
bool patch_stream(std::FILE* out, const uint8_t* bytes, std::size_t count, uint64_t offset)
{
    if (std::fflush(out) != 0)
        return false;
    const off_t end = ftello(out);
    if (end < 0 || fseeko(out, static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fwrite(bytes, 1, count, out) != count || fseeko(out, end, SEEK_SET) != 0)
        return false;
    return true;
}

// Files up to this size are read whole and encoded as jobs, several at a
// time; larger ones are encoded at their turn, straight into the archive.
constexpr uint64_t IN_MEMORY_FILE = uint64_t{32} << 20;
// Small files are handed to the threads several at a time, so that a
// hand-off costs far less than the encoding it carries: a batch is up to
// this many consecutive files, or fewer that hold this many bytes.
constexpr std::size_t BATCH_FILES = 8;
constexpr uint64_t BATCH_BYTES = uint64_t{256} << 10;
// Files read ahead at most. A file near IN_MEMORY_FILE holds the writer up
// at its turn for as long as one thread takes to encode it (seconds at -6),
// and the other threads go on with the files behind it only as far as this
// window reaches, so it must cover what they encode meanwhile. It is kept
// finite so that a file is still read near its turn, and what it became
// after collection is what is met (a FIFO in its place is refused rather
// than read long before); the memory budget bounds it too.
constexpr std::size_t AHEAD_MAX = 4096;
// A file this large takes long enough to encode (a second or more at -6)
// to hold up every entry behind it when it starts at its turn: with more
// than one thread, such files are started alone as soon as the inputs are
// listed, the longest first, and wait encoded for their turn. At most
// HEAVY_AHEAD_MAX of them are ahead of the writer at once, holding at most
// half the memory budget, so that the files in order always have the rest.
constexpr uint64_t HEAVY_FILE = uint64_t{1} << 20;
constexpr std::size_t HEAVY_AHEAD_MAX = 64;

// One file on its way into the archive. A job reads and encodes it on some
// thread; the writer takes the results in list order and tells every line
// in that order, so the output is the same as one file after another.
struct FileJob {
    bool streamed = false;   // too large for a job: encoded at its turn
    bool grew = false;       // found too large by its job: encoded at its turn after all
    bool early = false;      // started alone ahead of the files before it
    MemoryReservation reserved;  // bytes admitted against the memory budget
    uint64_t early_cost = 0;     // of reserved, while early
    TaskHandle task;
    bool read_failed = false;
    bool encode_failed = false;
    ReadStatus seen;
    uint64_t orig_size = 0;
    EncodedEntry encoded;
};

// What a job may hold at once: the content, the blob and the stored bytes,
// and an encoder, unless it follows another job of its batch on the same
// thread (and so the same encoder).
uint64_t job_cost(uint64_t size, int level, bool first_of_batch)
{
    return 3 * size + size / 2 + (level > 0 && first_of_batch ? lz_encoder_memory(level) : 0) +
           (uint64_t{1} << 20);
}

void run_job(const InputItem* item, const EncodeSettings* settings, FileJob* job)
{
    MallocPtr<uint8_t> content;  // released as soon as encoding is done
    if (read_whole_file(item->read_path.c_str(), &content, &job->orig_size, &job->seen, IN_MEMORY_FILE) != 0) {
        // Longer now than when the inputs were collected: too large to hold.
        job->grew = errno == EFBIG;
        job->read_failed = !job->grew;
        return;
    }
    job->encode_failed = encode_entry(content.get(), job->orig_size, *settings, &job->encoded) != 0;
}

EntryRecord file_record(const InputItem& item, const EncodeSettings& settings,
                        const EncodedEntry& encoded, const ReadStatus& seen)
{
    EntryRecord record;
    record.path = item.stored_path;
    set_coding_fields(&record, encoded, settings.rs_level);
    // The status of the file whose content was read, not of whatever the
    // name led to when the inputs were collected.
    record.mode = seen.mode;
    record.mtime = seen.mtime;
    return record;
}

void report_entry(const InputItem& item, const EncodedEntry& encoded, EntryTotals* totals,
                  const FsReporter& reporter)
{
    FsReport report{FsEvent::stored_file};
    report.path = item.stored_path;
    report.number = encoded.orig_size;
    report.stored = encoded.stored_size;
    fs_tell(reporter, report);
    totals->orig += encoded.orig_size;
    totals->stored += encoded.stored_size;
}

void report_changed(const InputItem& item, const ReadStatus& seen, EntryTotals* totals,
                    const FsReporter& reporter)
{
    if (!seen.changed)
        return;
    fs_tell(reporter, FsEvent::changed_while_read, item.source_path);
    ++totals->changed;
}

// Writes the entry a job encoded, through the stream or direct.
int write_job_entry(std::FILE* out, const char* archive_name, const InputItem& item,
                    const EncodeSettings& settings, FileJob* job, EntryTotals* totals, DirectWriter* direct,
                    const FsReporter& reporter)
{
    if (job->read_failed) {
        fs_tell(reporter, FsEvent::cannot_read, item.source_path);
        return -1;
    }
    report_changed(item, job->seen, totals, reporter);
    if (job->encode_failed) {
        fs_tell(reporter, FsEvent::encode_failed, item.source_path);
        return -1;
    }
    job->encoded.orig_size = job->orig_size;
    const EntryRecord record = file_record(item, settings, job->encoded, job->seen);
    const uint64_t stored_size = job->encoded.stored_size;
    errno = 0;
    if (direct != nullptr) {
        if (int error = direct->add(record, std::move(job->encoded.stored), stored_size); error != 0)
            return report_write_failure(reporter, archive_name, error);
    } else {
        if (write_entry_header(out, record) != 0)
            return report_write_failure(reporter, archive_name, errno);
        if (stored_size > 0 && std::fwrite(job->encoded.stored.get(), 1, stored_size, out) != stored_size)
            return report_write_failure(reporter, archive_name, errno);
        job->encoded.stored.reset();
    }
    report_entry(item, job->encoded, totals, reporter);
    progress_add(job->orig_size);
    return 0;
}

// Whether a header can be written back over its placeholder: not in a pipe,
// nor in a file opened for appending (where every write goes to the end).
bool writes_in_place(std::FILE* out)
{
    const int fd = fileno(out);
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) == 0 && lseek(fd, 0, SEEK_CUR) >= 0;
}

// Copies the spooled stored bytes to the output, in order.
bool copy_spool(const Spool& spool, std::FILE* out)
{
    constexpr uint64_t CHUNK = uint64_t{1} << 20;
    MallocPtr<uint8_t> buffer(static_cast<uint8_t*>(alloc_or_die(CHUNK)));
    for (uint64_t offset = 0; offset < spool.size(); offset += CHUNK) {
        const uint64_t count = std::min(CHUNK, spool.size() - offset);
        if (!spool.read(offset, buffer.get(), count)) {
            errno = spool.error() != 0 ? spool.error() : EIO;
            return false;
        }
        if (std::fwrite(buffer.get(), 1, count, out) != count)
            return false;
    }
    return true;
}

// Encodes a large file at its turn: a placeholder header, the stored bytes
// as they are made, then the real header written over the placeholder. An
// output that cannot be written back (a pipe) gets the same bytes: the
// stored bytes wait in a spool (memory, then TMPDIR) until the header that
// precedes them is known.
int write_streamed_entry(std::FILE* out, const char* archive_name, const InputItem& item,
                         const EncodeSettings& settings, uint64_t memory, EntryTotals* totals,
                         const FsReporter& reporter)
{
    int fd = -1;
    struct stat before;
    if (open_regular_file(item.read_path.c_str(), O_RDONLY, &fd, &before) != 0) {
        fs_tell(reporter, FsEvent::cannot_read, item.source_path);
        return -1;
    }
    ReadStatus seen;
    seen.mode = static_cast<uint32_t>(before.st_mode & 07777);
    seen.mtime = static_cast<int64_t>(before.st_mtime);
    EntryStreamLimits limits;
    limits.memory = memory;
    limits.spool_memory = std::min<uint64_t>(limits.spool_memory, memory / 4);
    const bool in_place = writes_in_place(out);
    Spool held(limits.spool_memory);
    EntryRecord placeholder;
    placeholder.path = item.stored_path;
    errno = 0;
    const off_t at = !in_place ? 0 : std::fflush(out) == 0 ? ftello(out) : -1;
    if (at < 0 || (in_place && write_entry_header(out, placeholder) != 0)) {
        close(fd);
        return report_write_failure(reporter, archive_name, errno);
    }
    EntrySource content;
    content.fd = fd;
    StoredSink sink = [out](const uint8_t* bytes, uint64_t count) {
        return std::fwrite(bytes, 1, count, out) == count;
    };
    if (!in_place) {
        sink = [&held](const uint8_t* bytes, uint64_t count) {
            if (held.append(bytes, count))
                return true;
            errno = held.error();
            return false;
        };
    }
    EncodedEntry encoded;
    int error = 0;
    // Compressed, the file's members report as they are done; stored, the
    // encoder reads the file front to back and its offset is the progress.
    const uint64_t progress_before = progress_done();
    EncodeSettings reporting = settings;
    if (settings.level == 0)
        progress_follow(fd, progress_before);
    else if (progress_enabled())
        reporting.compress_progress = progress_add;
    const StreamStatus status = encode_entry_stream(content, reporting, limits, sink, &encoded, &error);
    progress_follow(-1, 0);
    seen.changed = changed_while_read(fd, before);
    close(fd);
    switch (status) {
    case StreamStatus::ok:
        break;
    case StreamStatus::read_failed:
        fs_tell(reporter, FsEvent::cannot_read, item.source_path);
        return -1;
    case StreamStatus::write_failed:
        return report_write_failure(reporter, archive_name, error);
    case StreamStatus::spool_failed:
        fs_tell(reporter, FsEvent::spool_failed, item.source_path, error != 0 ? error : EIO);
        return -1;
    case StreamStatus::encode_failed:
        fs_tell(reporter, FsEvent::encode_failed, item.source_path);
        return -1;
    }
    report_changed(item, seen, totals, reporter);
    progress_set(progress_before + encoded.orig_size);
    errno = 0;
    if (!in_place) {
        if (write_entry_header(out, file_record(item, settings, encoded, seen)) != 0 || !copy_spool(held, out))
            return report_write_failure(reporter, archive_name, errno);
        report_entry(item, encoded, totals, reporter);
        return 0;
    }
    uint8_t header[ENTRY_HEADER_SIZE];
    encode_entry_header(file_record(item, settings, encoded, seen), header);
    if (!patch_stream(out, header, sizeof header, static_cast<uint64_t>(at)))
        return report_write_failure(reporter, archive_name, errno);
    report_entry(item, encoded, totals, reporter);
    return 0;
}

// The archive's entries in list order, with the files encoded ahead of the
// writer by as many jobs as the threads and the memory budget allow.
class EntryWriter {
public:
    EntryWriter(std::FILE* out, const char* archive_name, const InputList& list,
                const EncodeSettings& settings, EntryTotals* totals, const FsReporter& reporter,
                PublishFile* direct)
        : out_(out), direct_file_(direct), archive_name_(archive_name), list_(list), settings_(settings),
          totals_(totals), reporter_(reporter),
          ledger_(memory_budget()), jobs_(list.items.size()),
          ahead_(AHEAD_MAX)
    {
        if (thread_count() < 2)
            return;  // one thread encodes every file at its turn anyway
        for (std::size_t i = 0; i < list.items.size(); ++i) {
            const InputItem& item = list.items[i];
            if (!item.is_dir && item.size >= HEAVY_FILE && item.size <= IN_MEMORY_FILE)
                heavy_.push_back(Heavy{item.size, i});
        }
        std::make_heap(heavy_.begin(), heavy_.end());
    }
    ~EntryWriter() { drop_pending(0); }

    int run()
    {
        uint64_t through_stream = 0;  // bytes of entries written through the stream
        for (std::size_t i = 0; i < list_.items.size(); ++i) {
            // The heavy files go first, so that the threads take them up
            // before the batches queued behind them.
            start_heavy_jobs();
            start_jobs(i);
            const InputItem& item = list_.items[i];
            progress_file(item.stored_path);
            if (direct_file_ != nullptr && !direct_ && through_stream >= DIRECT_AFTER && start_direct() != 0)
                return -1;
            DirectWriter* direct = direct_ ? &*direct_ : nullptr;
            const uint64_t header_bytes = ENTRY_HEADER_SIZE + item.stored_path.size();
            int status = 0;
            if (item.is_dir) {
                through_stream += header_bytes;
                status = write_directory_entry(out_, archive_name_, item, settings_, direct, reporter_);
            } else if (jobs_[i].streamed) {
                status = write_streamed(item);
                through_stream = DIRECT_AFTER;  // a large file: past it
            } else {
                wait_for(i);
                end_early(i);
                jobs_[i].reserved.give_back();
                through_stream += header_bytes + jobs_[i].encoded.stored_size;
                status = jobs_[i].grew ? write_streamed(item)
                                       : write_job_entry(out_, archive_name_, item, settings_, &jobs_[i], totals_,
                                                         direct, reporter_);
            }
            if (status != 0)
                return -1;
        }
        return end_direct();
    }

private:
    static constexpr uint64_t MIN_STREAM_MEMORY = uint64_t{64} << 20;
    // The first bytes of entries go through the stream, as the rest would
    // without a file to write to directly: a small archive meets a failed
    // write where the stream finds it, at the entry or at the close.
    static constexpr uint64_t DIRECT_AFTER = uint64_t{4} << 20;

    // A large file goes through the stream: the direct writes before it
    // are finished first, and the direct writes after it follow it.
    int write_streamed(const InputItem& item)
    {
        if (end_direct() != 0)
            return -1;
        const uint64_t free_memory = ledger_.capacity() - std::min(ledger_.capacity(), ledger_.in_use());
        if (write_streamed_entry(out_, archive_name_, item, settings_, std::max(free_memory, MIN_STREAM_MEMORY),
                                 totals_, reporter_) != 0)
            return -1;
        if (direct_) {
            errno = 0;
            const off_t at = std::fflush(out_) == 0 ? ftello(out_) : -1;
            if (at < 0)
                return report_write_failure(reporter_, archive_name_, errno);
            direct_->move_to(static_cast<uint64_t>(at));
        }
        return 0;
    }

    // From here on the entries go straight to the file, after what the
    // stream holds; 0, or -1 after the event of a failed write.
    int start_direct()
    {
        errno = 0;
        const off_t at = std::fflush(out_) == 0 ? ftello(out_) : -1;
        if (at < 0)
            return report_write_failure(reporter_, archive_name_, errno);
        direct_.emplace(direct_file_, static_cast<uint64_t>(at));
        return 0;
    }

    // Finishes the direct writes and sets the stream where they end; 0, or
    // -1 after the event of a failed write.
    int end_direct()
    {
        if (!direct_)
            return 0;
        if (int error = direct_->finish(); error != 0)
            return report_write_failure(reporter_, archive_name_, error);
        errno = 0;
        if (fseeko(out_, static_cast<off_t>(direct_->position()), SEEK_SET) != 0)
            return report_write_failure(reporter_, archive_name_, errno);
        return 0;
    }

    // Starts the jobs of the files after the writer's position, in order,
    // consecutive ones together in one task, while the memory budget
    // admits them. The jobs ahead are topped up once they are down to half
    // the window, so that batches fill.
    void start_jobs(std::size_t head)
    {
        if (next_ > head && next_ - head > ahead_ / 2)
            return;
        std::vector<std::size_t> batch;
        uint64_t batch_bytes = 0;
        while (next_ < list_.items.size() && next_ < head + ahead_) {
            const InputItem& item = list_.items[next_];
            FileJob& job = jobs_[next_];
            if (!item.is_dir && !job.early) {
                // The length the file had when the inputs were collected; a
                // job that finds it grown past IN_MEMORY_FILE reads nothing.
                const uint64_t size = item.size;
                if (size > IN_MEMORY_FILE) {
                    job.streamed = true;
                } else {
                    job.reserved =
                        MemoryReservation::try_take(ledger_, job_cost(size, settings_.level, batch.empty()));
                    if (!job.reserved)
                        break;
                    batch.push_back(next_);
                    batch_bytes += size;
                    if (batch.size() == BATCH_FILES || batch_bytes >= BATCH_BYTES) {
                        start_batch(batch);
                        batch.clear();
                        batch_bytes = 0;
                    }
                }
            }
            ++next_;
        }
        start_batch(batch);
    }

    // Starts the heavy files not started yet, each alone, the longest first,
    // while fewer than HEAVY_AHEAD_MAX are ahead and the budget admits them
    // within the half of it they may hold; nothing shorter goes ahead of
    // one refused. Those the writer's window has reached meanwhile were
    // started there, in order.
    //
    // This never keeps the file at the writer's turn out: when the window
    // stops there, every file before it is written and nothing after it has
    // started but the heavy ones here, which hold at most half the budget.
    // The file at the turn is no longer than any of them (they were started
    // the longest first), so its cost fits in the other half.
    void start_heavy_jobs()
    {
        while (!heavy_.empty() && early_ahead_ < HEAVY_AHEAD_MAX) {
            const std::size_t i = heavy_.front().index;
            FileJob& job = jobs_[i];
            if (i >= next_ && !job.task) {
                const uint64_t cost = job_cost(list_.items[i].size, settings_.level, true);
                if (heavy_reserved_ + cost > ledger_.capacity() / 2)
                    return;
                job.reserved = MemoryReservation::try_take(ledger_, cost);
                if (!job.reserved)
                    return;
                job.early = true;
                job.early_cost = cost;
                heavy_reserved_ += cost;
                ++early_ahead_;
                start_batch({i});
            }
            std::pop_heap(heavy_.begin(), heavy_.end());
            heavy_.pop_back();
        }
    }

    // A heavy file started early is no longer ahead of the writer.
    void end_early(std::size_t i)
    {
        FileJob& job = jobs_[i];
        if (!job.early)
            return;
        job.early = false;
        heavy_reserved_ -= job.early_cost;
        --early_ahead_;
    }

    // One task encodes the files of the batch, in order.
    void start_batch(const std::vector<std::size_t>& batch)
    {
        if (batch.empty())
            return;
        auto members = std::make_shared<std::vector<std::pair<const InputItem*, FileJob*>>>();
        for (std::size_t i : batch)
            members->emplace_back(&list_.items[i], &jobs_[i]);
        const EncodeSettings* settings = &settings_;
        TaskHandle task = start_task([members, settings] {
            for (const auto& [item, job] : *members)
                run_job(item, settings, job);
        });
        for (std::size_t i : batch)
            jobs_[i].task = task;
    }

    // Waits for job i, running it here when no thread has started it: with
    // one thread, this is where every job runs. Other jobs are left to the
    // other threads: this one alone writes the archive, in order, and the
    // files behind would wait for whatever it took on.
    void wait_for(std::size_t i)
    {
        const TaskHandle& task = jobs_[i].task;
        if (try_run_task(task))
            return;
        wait_task(task);
    }

    // Jobs started but not written (after a failure, or never reached).
    void drop_pending(std::size_t from)
    {
        for (std::size_t j = from; j < jobs_.size(); ++j) {
            if (jobs_[j].task)
                cancel_or_wait_task(jobs_[j].task);
        }
    }

    std::FILE* out_;
    PublishFile* direct_file_;
    std::optional<DirectWriter> direct_;  // writing straight to direct_file_
    const char* archive_name_;
    const InputList& list_;
    const EncodeSettings& settings_;
    EntryTotals* totals_;
    const FsReporter& reporter_;
    MemoryLedger ledger_;  // before the jobs, whose reservations it must outlive
    std::vector<FileJob> jobs_;
    std::size_t ahead_;
    std::size_t next_ = 0;  // first item whose job has not been considered
    // Heavy files not started yet, the longest on top, the earlier of
    // equals first (entries the window has started since are skipped).
    struct Heavy {
        uint64_t size;
        std::size_t index;
        bool operator<(const Heavy& other) const
        {
            return size != other.size ? size < other.size : index > other.index;
        }
    };
    std::vector<Heavy> heavy_;
    std::size_t early_ahead_ = 0;     // heavy files started early and not written yet
    uint64_t heavy_reserved_ = 0;     // what they hold of the budget
};

// The bytes the files of the list hold now, for the progress line only.
uint64_t content_total(const InputList& list)
{
    uint64_t total = 0;
    struct stat status;
    for (const InputItem& item : list.items)
        if (!item.is_dir && stat(item.read_path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            total += static_cast<uint64_t>(status.st_size);
    return total;
}

// Writes header, entries and end marker into out, a temporary file beside
// target, locked exclusively from its creation, and syncs it: all but the
// rename. True on success; false after the failure was told, with the
// temporary file removed and target untouched.
bool write_archive(const char* archive_name, const std::string& target, const InputList& list,
                   const EncodeSettings& settings, PublishFile* out, FileLock* new_lock,
                   EntryTotals* totals, const FsReporter& reporter)
{
    PublishAttributes attributes;
    attributes.mode = new_file_mode();
    int error = out->create(target, attributes);
    std::FILE* stream = error == 0 ? out->stream() : nullptr;
    if (error == 0 && stream == nullptr)
        error = errno != 0 ? errno : ENOMEM;
    if (error == 0)
        error = out->lock(new_lock);
    if (error != 0) {
        out->discard();
        fs_tell(reporter, FsEvent::cannot_create, archive_name, error);
        return false;
    }
    // A failed header write shows at a later write or at the close.
    write_archive_header(stream, static_cast<uint32_t>(list.items.size()));
    if (write_entries(stream, archive_name, list, settings, totals, reporter, out) != 0) {
        out->discard();
        return false;
    }
    errno = 0;
    if (!write_end_marker(stream)) {
        fs_tell(reporter, FsEvent::end_write_failed, archive_name, errno != 0 ? errno : EIO);
        out->discard();
        return false;
    }
    return true;
}

// Tells a failed commit: buffered writes fail at the flush at the latest;
// an error left on the stream by a write whose result was not tested (the
// header) counts as well, and so does the sync that makes the archive
// durable.
Created report_commit_failure(const char* archive_name, const PublishFile& out, int error,
                              const FsReporter& reporter)
{
    fs_tell(reporter, out.failed_step() == PublishStep::sync ? FsEvent::close_failed : FsEvent::cannot_write,
            archive_name, error);
    return Created::failed;
}

// Publishes the finished archive where none was when the run began:
// written, kept by the overwrite decision (*decision), appeared (handed
// over), or failed after its event.
Created publish_new_archive(const char* archive_name, const std::string& target, OverwritePolicy policy,
                            bool hand_over, PublishFile* out, Overwrite* decision,
                            const FsReporter& reporter)
{
    const int error = out->commit_new();
    if (error == 0)
        return Created::written;
    if (error != EEXIST)
        return report_commit_failure(archive_name, *out, error, reporter);
    if (hand_over)
        return Created::appeared;
    // Another process published an archive under this name while ours was
    // being written: it is replaced only as one found at the start would be,
    // and only once that process is done with it.
    FileLock appeared_lock;
    (void)lock_file(target.c_str(), LockKind::exclusive, &appeared_lock,
                    [&] { fs_tell(reporter, FsEvent::waiting_for_lock, archive_name); });
    *decision = confirm_overwrite(archive_name, policy, reporter);
    if (*decision != Overwrite::proceed) {
        out->discard();
        return Created::kept;
    }
    if (int failed = out->commit_prepared(false); failed != 0)
        return report_commit_failure(archive_name, *out, failed, reporter);
    return Created::written;
}

}  // namespace

int write_entries(std::FILE* out, const char* archive_name, const InputList& list,
                  const EncodeSettings& settings, EntryTotals* totals, const FsReporter& reporter,
                  PublishFile* direct)
{
    *totals = EntryTotals{};
    ProgressRun progress(progress_enabled() ? content_total(list) : 0);
    EntryWriter writer(out, archive_name, list, settings, totals, reporter, direct);
    return writer.run();
}

std::string archive_name_for(const char* first_input, const char* output_name)
{
    std::string name;
    if (output_name != nullptr)
        return output_name;
    return derived_archive_name(first_input, &name) ? name : "";
}

Created write_archive_stream(std::FILE* stream, const char* own_output, const char* const* inputs,
                             std::size_t input_count, const EncodeSettings& settings,
                             const FsReporter& reporter, CreateSummary* summary)
{
    summary->archive_name = "-";
    InputList list;
    if (collect_inputs(inputs, input_count, own_output, "the output file", &list, &summary->dropped,
                       reporter) != 0) {
        std::fclose(stream);
        return Created::failed;
    }
    write_archive_header(stream, static_cast<uint32_t>(list.items.size()));
    if (write_entries(stream, "-", list, settings, &summary->totals, reporter) != 0) {
        std::fclose(stream);
        return Created::failed;
    }
    errno = 0;
    if (!write_end_marker(stream) || std::fflush(stream) != 0 || std::ferror(stream)) {
        fs_tell(reporter, FsEvent::end_write_failed, "-", errno != 0 ? errno : EIO);
        std::fclose(stream);
        return Created::failed;
    }
    if (std::fclose(stream) != 0) {
        fs_tell(reporter, FsEvent::close_failed, "-", errno);
        return Created::failed;
    }
    summary->entries = list.items.size();
    return Created::written;
}

Created create_archive(const char* const* inputs, std::size_t input_count, const char* output_name,
                       const EncodeSettings& settings, OverwritePolicy policy, const FsReporter& reporter,
                       CreateSummary* summary, UnpublishedArchive* appeared, FileLock* archive_lock)
{
    std::string archive_name;
    if (output_name != nullptr) {
        archive_name = output_name;
    } else if (!derived_archive_name(inputs[0], &archive_name)) {
        fs_tell(reporter, FsEvent::no_archive_name, inputs[0]);
        return Created::refused;
    }
    summary->archive_name = archive_name;
    std::string absolute_archive = absolute_path(archive_name.c_str());

    if (input_count == 1 && output_is_the_input(inputs[0], archive_name.c_str(), absolute_archive)) {
        fs_tell(reporter, FsEvent::output_is_input, archive_name);
        return Created::refused;
    }
    // Only a regular file can be replaced by a finished archive; a FIFO or a
    // device would be written through, or replaced by the rename.
    struct stat existing;
    const bool existed = stat(archive_name.c_str(), &existing) == 0;
    if (existed && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) {
        fs_tell(reporter, FsEvent::cannot_open, archive_name, not_regular_error(existing.st_mode));
        return Created::failed;
    }
    summary->decision = confirm_overwrite(archive_name.c_str(), policy, reporter);
    if (summary->decision != Overwrite::proceed)
        return Created::kept;

    InputList list;
    if (collect_inputs(inputs, input_count, absolute_archive.c_str(), "the output file", &list,
                       &summary->dropped, reporter) != 0)
        return Created::failed;

    // A symbolic link as the output stays a link: the file it names is replaced.
    std::string target;
    int error = follow_final_links(archive_name, &target);
    struct stat status;
    if (error == 0 && lstat(target.c_str(), &status) == 0)
        error = S_ISDIR(status.st_mode) ? EISDIR : 0;
    if (error != 0) {
        fs_tell(reporter, FsEvent::cannot_create, archive_name, error);
        return Created::failed;
    }
    // The archive to be replaced is held exclusively from here on (the
    // command line has normally taken the lock already: a second lock of
    // this process on its own file would wait for the first).
    FileLock own_lock;
    FileLock* old_lock = archive_lock != nullptr ? archive_lock : &own_lock;
    if (existed && !old_lock->held())
        (void)lock_file(archive_name.c_str(), LockKind::exclusive, old_lock,
                        [&] { fs_tell(reporter, FsEvent::waiting_for_lock, archive_name); });

    UnpublishedArchive own;
    UnpublishedArchive* built = appeared != nullptr ? appeared : &own;
    FileLock new_lock;
    if (!write_archive(archive_name.c_str(), target, list, settings, &built->file, &new_lock, &built->totals,
                       reporter))
        return Created::failed;
    summary->totals = built->totals;
    if (existed) {
        if (int failed = built->file.commit(); failed != 0)
            return report_commit_failure(archive_name.c_str(), built->file, failed, reporter);
    } else {
        const Created published = publish_new_archive(archive_name.c_str(), target, policy, appeared != nullptr,
                                                      &built->file, &summary->decision, reporter);
        if (published == Created::appeared)
            built->dropped = summary->dropped;
        if (published != Created::written)
            return published;
    }
    // What an interrupted append left for the replaced archive no longer
    // applies to anything.
    const std::string rollback = rollback_record_path(archive_name.c_str());
    if (rollback_record_exists(rollback))
        (void)remove_rollback_record(rollback);
    summary->entries = list.items.size();
    return Created::written;
}
