// Extraction (-d) and test (-t): the archive is read once, front to back.
// Every size taken from a header is checked against the bytes really left in
// the file before it drives a read, a seek or an allocation, so a hostile
// header cannot make us allocate more than the archive holds.
//
// Paths written are always the destination, '/', and a stored path that the
// entry-header reader accepted (no leading '/', no ".." component, no zero
// byte). Nothing here rewrites a stored path, so nothing can turn a refused
// path into an accepted one. This program never creates symbolic links, so
// an archive cannot plant a link and then write through it; links that
// already exist in the destination are followed in the leading directories
// (as tar does), but never at the last component. A file is never written
// in place: its content goes to a temporary file beside it, renamed over the
// output path only after its SHA-256 matched, so an existing file is
// replaced (never written through a hard link, never left half written) and
// anything but a regular file at the output path is refused.
#include "fs/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive/entry_coding.h"
#include "archive/format.h"
#include "codec/entry_codec.h"
#include "codec/entry_stream.h"
#include "fs/create.h"
#include "fs/restore.h"
#include "fs/restore_batch.h"
#include "util/alloc.h"
#include "util/memory_budget.h"
#include "util/open_file.h"
#include "util/thread_pool.h"
#include "util/progress.h"
#include "util/publish.h"

namespace {

// What the loop does after an entry.
enum class Next { entry, stop };

struct ExtractRun {
    explicit ExtractRun(const FsReporter& to) : reporter(to) {}
    const FsReporter& reporter;
    std::FILE* archive = nullptr;  // owned by extract_archive's FileHandle
    uint64_t file_size = 0;
    std::string destination;
    OverwritePolicy policy = OverwritePolicy::ask;
    bool extract = false;
    bool trailing_bytes = false;  // the EndMarker read was not the end of the file
    RestoreBatch batch;           // restored files not yet published
    std::string made_parent;      // the directory last made for a file, there since
    // The directories extracted, in archive order: their modes and times are
    // set after the last entry, deepest first.
    std::vector<DirectoryAttributes> directories;
};

// Bytes of the archive after the current position; 0 when the position is
// unknown or lies past the size seen at open time.
uint64_t bytes_left(const ExtractRun& run)
{
    off_t position = ftello(run.archive);
    if (position < 0 || static_cast<uint64_t>(position) > run.file_size)
        return 0;
    return run.file_size - static_cast<uint64_t>(position);
}

void tell_attribute_not_set(const ExtractRun& run, const char* step, const std::string& path, int error)
{
    FsReport report{FsEvent::attribute_not_set};
    report.path = path;
    report.detail = step;
    report.error = error;
    fs_tell(run.reporter, report);
}

// The line of a file entry whose content checked out.
RestoreBatch::Line restored_line(const EntryRecord& entry, int32_t rs_corrected, int32_t bch_corrected)
{
    return RestoreBatch::Line{FsEvent::restored, entry.path, rs_corrected, bch_corrected};
}

// Gives the extracted directories their stored modes and times, children
// before their parents (a directory's time then stays as stored), once no
// more is written into them. A failure is a warning (attribute_not_set).
void restore_directories(ExtractRun& run)
{
    for (auto it = run.directories.rbegin(); it != run.directories.rend(); ++it) {
        const char* step = nullptr;
        if (int error = restore_directory(*it, &step); error != 0)
            tell_attribute_not_set(run, step, it->path, error);
    }
}

// The permission bits a restored file gets (a stored mode of 0, from an
// archive that kept none, gives 0644).
PublishAttributes restored_attributes(uint32_t mode)
{
    PublishAttributes attributes;
    const uint32_t bits = mode & 07777;
    attributes.mode = static_cast<mode_t>(bits != 0 ? bits : 0644);
    return attributes;
}

// Publishes a restored file whose content is complete: on stable storage
// under its final name when this returns 0. The name is checked again
// first, since something may have taken it while the content was written.
int publish_restored(PublishFile* out)
{
    if (int refusal = restore_path_refusal(out->target()); refusal != 0)
        return refusal;
    return out->commit();
}

// Publishes the restored files waiting in the batch, before anything else
// is told or asked.
void publish_waiting(ExtractRun& run)
{
    batch_publish(&run.batch, run.reporter);
}

// The stored modification time goes on the finished content, before the
// rename; a time that cannot be set is a warning, not a lost file.
void report_time_error(ExtractRun& run, const std::string& path, int error)
{
    if (error != 0) {
        publish_waiting(run);
        tell_attribute_not_set(run, "time", path, error);
    }
}

void restore_file_time(ExtractRun& run, int fd, const std::string& path, int64_t mtime)
{
    report_time_error(run, path, restore_mtime(fd, mtime));
}

// Writes the content to a temporary file beside path and prepares it for
// the batch (restore_batch.h); 0, or the errno of the step that failed (the
// temporary file is then gone and whatever was at path is untouched). The
// file receives its bits before the rename: a write by an unprivileged
// process would clear set-id bits, and the content is never readable under
// the final name with the wrong bits or only in part. Tells nothing: the
// failure to set the stored time, met before the preparation, is left in
// *time_error.
//
// Written ahead of its turn (ahead set), the path is not looked at first:
// the batch looks at it again right before the rename in any case, and a
// file refused there is reported in its place as it would be here. Its
// parent is made only when the first attempt meets none, and only where
// make_parent allows it.
int prepare_output_file(const std::string& path, const uint8_t* data, uint64_t length, uint32_t mode,
                        int64_t mtime, std::unique_ptr<PublishFile>* prepared, int* time_error,
                        bool ahead = false, bool make_parent = false)
{
    *time_error = 0;
    if (!ahead)
        if (int refusal = restore_path_refusal(path); refusal != 0)
            return refusal;
    auto out = std::make_unique<PublishFile>();
    int created = out->create(path, restored_attributes(mode));
    if (created == ENOENT && make_parent && make_directories(parent_directory(path)) == 0)
        created = out->create(path, restored_attributes(mode));
    if (created != 0)
        return created;
    SparseWriter writer{out->fd()};
    int error = write_sparse(writer, data, length);
    if (error == 0)
        error = end_sparse(writer);
    if (error != 0)
        return error;
    *time_error = restore_mtime(out->fd(), mtime);
    if ((error = out->prepare()) != 0)
        return error;
    *prepared = std::move(out);
    return 0;
}

int write_output_file(ExtractRun& run, const std::string& path, const uint8_t* data, uint64_t length,
                      uint32_t mode, int64_t mtime, std::unique_ptr<PublishFile>* prepared)
{
    int time_error = 0;
    const int error = prepare_output_file(path, data, length, mode, mtime, prepared, &time_error);
    report_time_error(run, path, time_error);
    return error;
}

// Whether confirm_overwrite may tell or ask about path: then the files
// before it go first.
bool may_ask(const ExtractRun& run, const std::string& path)
{
    struct stat status;
    return run.policy != OverwritePolicy::force && stat_long_path(path.c_str(), &status, true) == 0;
}

// The stored bytes of a directory entry are read and dropped: they must be
// there, but mean nothing.
bool discard_at(int fd, uint64_t offset, uint64_t length)
{
    uint8_t chunk[65536];
    while (length > 0) {
        std::size_t want = length < sizeof chunk ? static_cast<std::size_t>(length) : sizeof chunk;
        if (!read_all_at(fd, chunk, want, offset))
            return false;
        offset += want;
        length -= want;
    }
    return true;
}

// Small entries are handed to the threads several at a time, so that a
// hand-off costs far less than the decoding it carries: a batch is up to
// this many consecutive entries, or fewer that hold this many stored bytes.
constexpr std::size_t BATCH_ENTRIES = 16;
constexpr uint64_t BATCH_STORED_BYTES = uint64_t{256} << 10;
// An entry this large (stored, or restored) decodes long enough to hold up
// every entry behind it when it starts at its turn in archive order: it is
// started alone as soon as it is read, ahead of the smaller entries
// waiting, the longest first.
constexpr uint64_t HEAVY_STORED_BYTES = BATCH_STORED_BYTES;
constexpr uint64_t HEAVY_CONTENT_BYTES = uint64_t{2} << 20;

bool is_heavy(const EntryRecord& entry)
{
    return entry.stored_size >= HEAVY_STORED_BYTES || entry.orig_size >= HEAVY_CONTENT_BYTES;
}

// How long decoding an entry takes on the thread that runs it, in rough
// units: lzip decodes a member on one thread, paying for each compressed
// bit more than for each byte it copies out; the codes beneath it spread
// over the threads.
uint64_t serial_decode_cost(const EntryRecord& entry)
{
    return entry.level != 0 ? 8 * entry.stored_size + entry.orig_size : entry.orig_size;
}
// Headers are read up to AHEAD_MAX entries ahead of the one being handled,
// fewer once the entries read hold read_ahead_bytes() stored bytes: that
// keeps every thread supplied while the front entry, up to
// WHOLE_ENTRY_BYTES, decodes on its own. An entry decoded ahead holds only
// its verdict (and, extracting, its file written ahead), and the memory
// ledger bounds what the decodes in flight hold.
//
// Extracting, the files decoded ahead are also written ahead (see
// StagedOutput), each keeping an interrupt registration and its directory
// open until its turn: the batches of small files start only within
// STAGED_MAX entries of the front, in at most STAGED_DIRECTORIES runs of
// entries in one directory, and at most HEAVY_AHEAD_MAX heavy entries are
// started ahead of their turn. Past its first EXTRACT_BATCH_MIN entries, a
// batch goes on only with files of the directory of its last, up to
// EXTRACT_BATCH_ENTRIES: the kernel creates and renames files in one
// directory one at a time, so threads at work in different directories do
// not wait for each other, and the window ahead spans enough directories
// to keep them all busy.
constexpr std::size_t AHEAD_MAX = 8192;
constexpr std::size_t STAGED_MAX = 2048;
constexpr std::size_t STAGED_DIRECTORIES = 128;
constexpr std::size_t HEAVY_AHEAD_MAX = 64;
constexpr std::size_t EXTRACT_BATCH_ENTRIES = 64;
constexpr std::size_t EXTRACT_BATCH_MIN = 4;
constexpr uint64_t MIN_STREAM_MEMORY = uint64_t{64} << 20;

// Stored bytes the entries read ahead may hold: a whole entry's worth for
// every thread, within a quarter of the memory budget.
uint64_t read_ahead_bytes(const MemoryLedger& ledger)
{
    const uint64_t wanted = static_cast<uint64_t>(thread_count()) * WHOLE_ENTRY_BYTES;
    return std::max<uint64_t>(WHOLE_ENTRY_BYTES, std::min(wanted, ledger.capacity() / 4));
}

// The stored path's directory part: what comes before its last '/'.
std::string_view parent_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view{} : std::string_view{path}.substr(0, slash);
}

// What the header walk met, in archive order: an entry, or how the walk ended.
enum class Met { entry, end, bad_header, claims_more, truncated };

// A file's content written ahead of its turn by the thread that decoded
// it, under a temporary name beside its output path, so that at its turn
// only the question, the last check of the path and the rename are left.
// Only a file written in full and prepared is ready; after any failure
// nothing is left of it, and the file is written at its turn as if nothing
// had been tried, with the same events.
struct StagedOutput {
    std::string path;          // the output path; empty: not to be written ahead
    bool make_parent = false;  // creating its parent ahead cannot change an entry before it
    bool ready = false;
    int time_error = 0;        // from setting the stored time, reported at its turn
    std::unique_ptr<PublishFile> out;  // written and prepared (util/publish.h)
};

// One decode job: the entry's stored bytes read and decoded on some thread.
struct DecodeJob {
    TaskHandle task;
    MemoryReservation reserved;  // the memory of the decode
    bool read_failed = false;
    bool decode_again = false;  // sound, but neither written ahead nor kept: decoded again at its turn
    int status = -1;
    DecodedEntry decoded;
    Crc16Report report;
    StagedOutput staged;
};

struct Walked {
    Met met = Met::entry;
    EntryRecord record;
    uint64_t offset = 0;  // of the stored data
    bool selected = false;
    bool streamed = false;
    bool pending_file = false;  // its path is in the reader's pending files
    uint64_t read = 0;           // its place in the archive, counted from 0
    uint64_t directory_run = 0;  // extracting: runs of entries in one directory before it
    bool heavy_started = false;  // a heavy entry started by itself
    std::unique_ptr<DecodeJob> job;
};

// Decodes the entry and, extracting, writes it ahead (StagedOutput). The
// content is dropped before the job ends, unless the job is the entry's
// second at its turn (nothing to write ahead): a sound file that could not
// be written ahead is decoded again at its turn. Every job then gives its
// memory back as it ends, so that entries decoded ahead hold only their
// verdicts and the entry at the front is always admitted in the end,
// whatever order the jobs were started in.
void decode_and_stage(int fd, const Walked* entry, DecodeJob* job, bool extract)
{
    const EntryRecord& record = entry->record;
    {
        MallocPtr<uint8_t> stored(static_cast<uint8_t*>(alloc_or_die(record.stored_size)));
        if (!read_all_at(fd, stored.get(), record.stored_size, entry->offset)) {
            job->read_failed = true;
            return;
        }
        job->status = decode_entry(stored.get(), record.stored_size, coding_params_of(record), &job->decoded,
                                   &job->report);
    }
    if (!extract) {
        job->decoded.content.reset();
        return;
    }
    StagedOutput& staged = job->staged;
    if (staged.path.empty())
        return;
    const bool sound = job->status == 0 && job->decoded.length == record.orig_size;
    if (sound && prepare_output_file(staged.path, job->decoded.content.get(), job->decoded.length, record.mode,
                                     record.mtime, &staged.out, &staged.time_error, true, staged.make_parent) == 0)
        staged.ready = true;
    else
        job->decode_again = sound;
    job->decoded.content.reset();
}

void run_decode_job(int fd, const Walked* entry, DecodeJob* job, bool extract)
{
    decode_and_stage(fd, entry, job, extract);
    if (!job->decoded.content)
        job->reserved.give_back();
}

// A CRC-16 that disagrees with a blob the other checks accept.
void report_crc16(const ExtractRun& run, const Crc16Report& crc16)
{
    if (!crc16.present)
        return;
    FsReport report{FsEvent::crc16_mismatch};
    report.crc16 = crc16;
    fs_tell(run.reporter, report);
}

void report_truncated(ExtractRun& run, const EntryRecord& entry)
{
    publish_waiting(run);
    fs_tell(run.reporter, FsEvent::truncated_data, entry.path);
}

// The verdict every decoded file entry gets; false when the entry failed
// (told).
bool report_verdict(ExtractRun& run, const EntryRecord& entry, bool corrupt, bool too_long,
                    uint64_t length)
{
    if (corrupt || too_long || length != entry.orig_size)
        publish_waiting(run);
    if (corrupt) {
        fs_tell(run.reporter, FsEvent::corrupt_data, entry.path);
        return false;
    }
    if (too_long || length != entry.orig_size) {
        fs_tell(run.reporter, FsEvent::size_mismatch, entry.path);
        return false;
    }
    return true;
}

Next handle_directory(ExtractRun& run, const Walked& walked)
{
    const EntryRecord& entry = walked.record;
    if (!discard_at(fileno(run.archive), walked.offset, entry.stored_size)) {
        report_truncated(run, entry);
        return Next::stop;
    }
    if (run.extract) {
        std::string path = run.destination + "/" + entry.path;
        if (batch_touches(run.batch, path))
            publish_waiting(run);  // the directory meets one of their names
        if (make_directories(path) != 0) {
            const int error = errno;
            publish_waiting(run);
            fs_tell(run.reporter, FsEvent::directory_not_created, path, error);
        } else {
            run.directories.push_back(DirectoryAttributes{path, entry.mode, entry.mtime});
        }
    }
    batch_add_line(&run.batch, RestoreBatch::Line{FsEvent::stored_directory, entry.path}, run.reporter);
    return Next::entry;
}

// Asks before an existing file is replaced; false (after the "skipped"
// line) when it is kept.
bool may_overwrite(ExtractRun& run, const std::string& output_path, const EntryRecord& entry)
{
    if (confirm_overwrite(output_path.c_str(), run.policy, run.reporter) == Overwrite::proceed)
        return true;
    fs_tell(run.reporter, FsEvent::skipped, entry.path);
    return false;
}

// A staged file was written ahead (StagedOutput): what is left of it here
// gives what writing it here would have given.
void write_file_entry(ExtractRun& run, const EntryRecord& entry, const DecodedEntry& decoded,
                      StagedOutput* staged)
{
    std::string output_path = run.destination + "/" + entry.path;
    std::string parent = parent_directory(output_path);
    // What is found at the path must be what the entries before left.
    if (batch_touches(run.batch, output_path))
        publish_waiting(run);
    // Files of one directory follow each other: it is made once for them.
    if (parent != run.made_parent && make_directories(parent) != 0) {
        const int error = errno;
        publish_waiting(run);
        fs_tell(run.reporter, FsEvent::parent_not_created, parent, error);
    } else {
        run.made_parent = parent;
    }
    if (may_ask(run, output_path))
        publish_waiting(run);
    if (!may_overwrite(run, output_path, entry)) {
        staged->out.reset();
        return;
    }
    std::unique_ptr<PublishFile> prepared;
    int error = 0;
    if (staged->ready) {
        // The batch looks at the path right before the rename.
        report_time_error(run, output_path, staged->time_error);
        prepared = std::move(staged->out);
    } else {
        staged->out.reset();
        error = write_output_file(run, output_path, decoded.content.get(), decoded.length, entry.mode,
                                  entry.mtime, &prepared);
    }
    if (error != 0) {
        publish_waiting(run);
        fs_tell(run.reporter, FsEvent::cannot_write, output_path, error);
        return;
    }
    if (batch_add_file(&run.batch, std::move(prepared), decoded.length,
                       restored_line(entry, decoded.rs_corrected, decoded.bch_corrected)))
        batch_publish_ahead(&run.batch, run.reporter);
}

Next handle_job_file(ExtractRun& run, const EntryRecord& entry, DecodeJob& job)
{
    if (job.report.present)
        publish_waiting(run);  // its event follows
    if (job.read_failed) {
        report_truncated(run, entry);
        return Next::stop;
    }
    report_crc16(run, job.report);
    if (!report_verdict(run, entry, job.status != 0 && job.status != DECODE_TOO_LONG,
                        job.status == DECODE_TOO_LONG, job.decoded.length))
        return Next::entry;
    if (!run.extract) {
        tell_line(restored_line(entry, job.decoded.rs_corrected, job.decoded.bch_corrected), run.reporter);
        return Next::entry;
    }
    write_file_entry(run, entry, job.decoded, &job.staged);
    return Next::entry;
}

// A large entry, decoded at its turn window by window. In extract mode the
// content goes straight into a temporary file beside the output path; the
// events, the question and the rename come in the same order as for an
// entry decoded whole.
Next handle_streamed_file(ExtractRun& run, const Walked& walked, uint64_t memory)
{
    const EntryRecord& entry = walked.record;
    const int fd = fileno(run.archive);
    const uint64_t base = walked.offset;
    // The entry's share of the progress line: its stored bytes as they are
    // read fill the first half, its content as it is decompressed the
    // second, so that the line moves all through a long decode.
    const uint64_t half = entry.stored_size / 2;
    auto read = [fd, base](uint64_t offset, uint8_t* out, uint64_t count) {
        if (!read_all_at(fd, out, count, base + offset))
            return false;
        progress_reach(base + (offset + count) / 2);
        return true;
    };
    uint64_t content_done = 0;
    auto content_progress = [base, half, &entry, &content_done](uint64_t count) {
        content_done += count;
        if (entry.orig_size > 0)
            progress_reach(base + half + static_cast<uint64_t>(static_cast<double>(half) *
                                                                static_cast<double>(content_done) /
                                                                static_cast<double>(entry.orig_size)));
    };
    std::string output_path, parent;
    int parent_error = 0, create_error = 0;
    auto out = std::make_unique<PublishFile>();
    SparseWriter writer;
    ContentSink sink;
    if (run.extract) {
        output_path = run.destination + "/" + entry.path;
        parent = parent_directory(output_path);
        if (batch_touches(run.batch, output_path))
            publish_waiting(run);  // what is found at the path must be what the entries before left
        if (make_directories(parent) != 0)
            parent_error = errno;
        create_error = out->create(output_path, restored_attributes(entry.mode));
        if (create_error == 0) {
            const int out_fd = out->fd();
            writer.fd = out_fd;
            sink.write = [&writer, &out, &content_progress](const uint8_t* bytes, uint64_t count) {
                if (int error = write_sparse(writer, bytes, count); error != 0) {
                    errno = error;
                    return false;
                }
                out->wrote(count);
                content_progress(count);
                return true;
            };
            sink.restart = [out_fd, &writer, &content_done] {
                content_done = 0;
                writer.offset = 0;
                writer.end = 0;
                return ftruncate(out_fd, 0) == 0;
            };
        }
    } else if (progress_enabled()) {
        // Nothing is written, but the content passes by all the same.
        sink.write = [&content_progress](const uint8_t*, uint64_t count) {
            content_progress(count);
            return true;
        };
        sink.restart = [&content_done] {
            content_done = 0;
            return true;
        };
    }
    EntryStreamLimits limits;
    limits.memory = memory;
    limits.spool_memory = std::min<uint64_t>(limits.spool_memory, memory / 4);
    StreamDecoded decoded;
    Crc16Report report;
    const DecodeStatus status = decode_entry_stream(read, entry.stored_size, coding_params_of(entry), limits,
                                                    sink, &decoded, &report);
    if (status == DecodeStatus::read_failed) {
        report_truncated(run, entry);
        return Next::stop;
    }
    if (report.present)
        publish_waiting(run);  // its event follows
    report_crc16(run, report);
    if (!report_verdict(run, entry, status == DecodeStatus::corrupt, status == DecodeStatus::too_long,
                        decoded.length))
        return Next::entry;
    const RestoreBatch::Line line = restored_line(entry, decoded.rs_corrected, decoded.bch_corrected);
    if (!run.extract) {
        tell_line(line, run.reporter);
        return Next::entry;
    }
    if (parent_error != 0) {
        publish_waiting(run);
        fs_tell(run.reporter, FsEvent::parent_not_created, parent, parent_error);
    }
    if (may_ask(run, output_path))
        publish_waiting(run);
    if (!may_overwrite(run, output_path, entry))
        return Next::entry;
    int error = create_error != 0 ? create_error : decoded.sink_error;
    if (error == 0)
        error = end_sparse(writer);
    if (error == 0)
        restore_file_time(run, out->fd(), output_path, entry.mtime);
    // Behind files waiting in the batch, the file joins it (its data synced
    // with theirs); alone, it is published at once.
    const bool joins = error == 0 && batch_waiting(run.batch);
    if (error == 0)
        error = joins ? out->prepare() : publish_restored(out.get());
    if (error != 0) {
        publish_waiting(run);
        fs_tell(run.reporter, FsEvent::cannot_write, output_path, error);
        return Next::entry;
    }
    if (!joins) {
        tell_line(line, run.reporter);
        return Next::entry;
    }
    if (batch_add_file(&run.batch, std::move(out), decoded.length, line))
        batch_publish_ahead(&run.batch, run.reporter);
    return Next::entry;
}

// Reads headers ahead of the entry being handled and starts the decode jobs
// of the selected files, so that entries decode several at a time while
// their lines are told, and their files written, in archive order.
class ArchiveReader {
public:
    ArchiveReader(ExtractRun& run, const EntryFilter& filter)
        : run_(run), filter_(filter), ledger_(memory_budget()),
          batch_entries_(run.extract ? EXTRACT_BATCH_ENTRIES : BATCH_ENTRIES),
          ahead_bytes_(read_ahead_bytes(ledger_)), heavy_ahead_max_(run.extract ? HEAVY_AHEAD_MAX : SIZE_MAX)
    {
    }
    ~ArchiveReader()
    {
        for (Walked& walked : queue_) {
            if (walked.job && walked.job->task)
                cancel_or_wait_task(walked.job->task);
        }
    }

    uint64_t run()
    {
        uint64_t selected = 0;
        for (;;) {
            walk();
            Walked& walked = queue_.front();
            const Next next = handle(walked, &selected);
            if (walked.pending_file)
                pending_files_.erase(pending_files_.find(walked.record.path));
            if (walked.heavy_started)
                --heavy_ahead_;
            if (walked.met == Met::entry)
                stored_ahead_ -= walked.record.stored_size;
            queue_.pop_front();
            if (next == Next::stop)
                break;
        }
        return selected;
    }

private:
    // Reads headers until the queue is full or the walk has ended.
    void walk()
    {
        while (!walk_ended_ && queue_.size() < AHEAD_MAX && stored_ahead_ < ahead_bytes_) {
            Walked& walked = queue_.emplace_back();
            walked.read = entries_read_++;
            walked.met = read_next(&walked);
            if (walked.met != Met::entry) {
                walk_ended_ = true;
                break;
            }
            stored_ahead_ += walked.record.stored_size;
            if (run_.extract) {
                const std::string_view parent = parent_of(walked.record.path);
                if (parent != last_parent_) {
                    ++directory_runs_;
                    last_parent_.assign(parent);
                }
                walked.directory_run = directory_runs_;
            }
            if (walked.selected && !(walked.record.flags & ENTRY_FLAG_DIR)) {
                prepare(walked);
                if (run_.extract) {
                    pending_files_.insert(walked.record.path);
                    walked.pending_file = true;
                }
            }
        }
        start_waiting_jobs(false);
    }

    Met read_next(Walked* walked)
    {
        EntryRecord& entry = walked->record;
        int status = read_entry_header(run_.archive, &entry);
        if (status == 1) {
            // A zeroed header reads as an EndMarker: entries after it would be
            // lost without a word.
            run_.trailing_bytes = bytes_left(run_) != 0;
            return Met::end;
        }
        if (status != 0)
            return Met::bad_header;
        if (bytes_left(run_) < entry.stored_size)
            return Met::claims_more;
        walked->offset = static_cast<uint64_t>(ftello(run_.archive));
        walked->selected = entry_matches(filter_, entry.path, entry.mtime);
        // stored_size <= bytes left <= the file size, so it fits in off_t.
        if (fseeko(run_.archive, static_cast<off_t>(entry.stored_size), SEEK_CUR) != 0)
            return walked->selected ? Met::bad_header : Met::truncated;
        return Met::entry;
    }

    void prepare(Walked& walked)
    {
        const EntryRecord& entry = walked.record;
        // Small entries are decoded as jobs, several at a time, each whole
        // in memory; larger ones are streamed at their turn.
        if (!decodes_whole(entry)) {
            walked.streamed = true;
            return;
        }
        walked.job = std::make_unique<DecodeJob>();
        if (run_.extract) {
            StagedOutput& staged = walked.job->staged;
            staged.path = run_.destination + "/" + entry.path;
            staged.make_parent = !parent_is_pending_file(entry.path);
        }
        if (is_heavy(entry))
            wait_heavy(&walked);
        else
            waiting_.push_back(&walked);
    }

    // A heavy entry joins those waiting to be started alone.
    void wait_heavy(Walked* walked)
    {
        heavy_.push_back(Heavy{serial_decode_cost(walked->record), heavy_read_++, walked});
        std::push_heap(heavy_.begin(), heavy_.end());
    }

    // True when a file entry not handled yet, before this one, has the
    // path of one of this path's leading directories, or a file waiting in
    // the batch does: made ahead, that directory would stand where the file
    // is to be written.
    bool parent_is_pending_file(const std::string& path) const
    {
        for (std::size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
            if (pending_files_.count(path.substr(0, i)) != 0)
                return true;
        }
        // Files handled but not yet renamed into place count too.
        return batch_touches(run_.batch, run_.destination + "/" + path);
    }

    // Whether next may join a batch of size entries whose last is last:
    // extracting, only a file of the same directory, once the batch holds
    // EXTRACT_BATCH_MIN entries (a few directories of one or two files
    // each still go together, so that a hand-off carries several files).
    bool joins_batch(const Walked* last, const Walked* next, std::size_t size) const
    {
        return !run_.extract || size < EXTRACT_BATCH_MIN ||
               parent_of(last->record.path) == parent_of(next->record.path);
    }

    // True when the waiting jobs fill a batch.
    bool batch_waiting() const
    {
        uint64_t bytes = 0;
        std::size_t count = 0;
        const Walked* last = nullptr;
        for (const Walked* walked : waiting_) {
            if (last != nullptr && !joins_batch(last, walked, count))
                return true;
            last = walked;
            bytes += walked->record.stored_size;
            if (++count == batch_entries_ || bytes >= BATCH_STORED_BYTES)
                return true;
        }
        return false;
    }

    // Starts waiting jobs in archive order while the budget admits them,
    // consecutive ones together in one task. A batch short of full waits
    // for more entries unless the walk has ended or all is set (the front
    // entry needs its job now).
    void start_waiting_jobs(bool all)
    {
        if (!start_heavy_jobs())
            return;
        while (!waiting_.empty()) {
            if (!all && !walk_ended_ && !batch_waiting())
                return;
            if (!may_start_batch(*waiting_.front()))
                return;
            auto batch = std::make_shared<std::vector<Walked*>>();
            uint64_t bytes = 0;
            bool refused = false;
            while (!waiting_.empty() && batch->size() < batch_entries_ && bytes < BATCH_STORED_BYTES) {
                Walked* walked = waiting_.front();
                if (!batch->empty() && !joins_batch(batch->back(), walked, batch->size()))
                    break;
                MemoryReservation taken = MemoryReservation::try_take(ledger_, whole_decode_memory(walked->record));
                if (!taken) {
                    refused = true;
                    break;
                }
                walked->job->reserved = std::move(taken);
                bytes += walked->record.stored_size;
                batch->push_back(walked);
                waiting_.pop_front();
            }
            start_batch(std::move(batch));
            if (refused)
                return;
        }
    }

    // Extracting, whether a batch that begins with first is within the
    // window of files written ahead (with room for a whole batch).
    bool may_start_batch(const Walked& first) const
    {
        if (!run_.extract)
            return true;
        const Walked& front = queue_.front();
        return first.read - front.read + EXTRACT_BATCH_ENTRIES <= STAGED_MAX &&
               first.directory_run - front.directory_run + EXTRACT_BATCH_MIN <= STAGED_DIRECTORIES;
    }

    // Starts the heavy entries waiting, each alone, the longest first, while
    // the budget admits them and fewer than heavy_ahead_max_ are ahead;
    // false when the budget refused one (nothing else goes ahead of it
    // then). Every job gives its memory back as it ends, so the one refused
    // is admitted in the end, and the front entry after it.
    bool start_heavy_jobs()
    {
        while (!heavy_.empty() && heavy_ahead_ < heavy_ahead_max_) {
            Walked* walked = heavy_.front().walked;
            if (!start_heavy(walked))
                return false;
            std::pop_heap(heavy_.begin(), heavy_.end());
            heavy_.pop_back();
        }
        return true;
    }

    bool start_heavy(Walked* walked)
    {
        MemoryReservation taken = MemoryReservation::try_take(ledger_, whole_decode_memory(walked->record));
        if (!taken)
            return false;
        walked->job->reserved = std::move(taken);
        walked->heavy_started = true;
        ++heavy_ahead_;
        start_batch(std::make_shared<std::vector<Walked*>>(1, walked));
        return true;
    }

    // The heavy entry at the front, not started yet (the heavy entries
    // ahead of it fill their count): started now, once the budget admits it.
    void start_heavy_front(Walked* walked)
    {
        auto it = std::find_if(heavy_.begin(), heavy_.end(), [walked](const Heavy& h) { return h.walked == walked; });
        if (it == heavy_.end() || !start_heavy(walked))
            return;
        heavy_.erase(it);
        std::make_heap(heavy_.begin(), heavy_.end());
    }

    void start_batch(std::shared_ptr<std::vector<Walked*>> batch)
    {
        if (batch->empty())
            return;
        const int fd = fileno(run_.archive);
        const bool extract = run_.extract;
        TaskHandle task = start_task([fd, batch, extract] {
            for (Walked* walked : *batch)
                run_decode_job(fd, walked, walked->job.get(), extract);
        });
        for (Walked* walked : *batch)
            walked->job->task = task;
    }

    // The entry's content, not written ahead, is decoded again here, kept
    // for its turn.
    void decode_again(Walked& walked)
    {
        DecodeJob& job = *walked.job;
        job = DecodeJob{};
        if (walked.heavy_started) {
            walked.heavy_started = false;
            --heavy_ahead_;
        }
        if (is_heavy(walked.record))
            wait_heavy(&walked);
        else
            waiting_.push_front(&walked);
        wait_for(walked);
    }

    // Waits for the job at the front, running it here when no thread has
    // started it: with one thread every job runs here. Testing, jobs no
    // thread has started are run meanwhile too; extracting, this thread
    // alone publishes the files in order, and taking on other entries'
    // decoding would hold up every file behind them.
    void wait_for(Walked& walked)
    {
        while (!walked.job->task) {
            // The front is next in line: admitted once the rest is back.
            if (is_heavy(walked.record))
                start_heavy_front(&walked);
            else
                start_waiting_jobs(true);
        }
        const TaskHandle& task = walked.job->task;
        if (try_run_task(task))
            return;
        for (Walked& other : queue_) {
            if (run_.extract || task_done(task))
                break;
            if (&other != &walked && other.job && other.job->task)
                try_run_task(other.job->task);
        }
        wait_task(task);
    }

    Next handle(Walked& walked, uint64_t* selected)
    {
        const EntryRecord& entry = walked.record;
        // A large file extracted joins the batch behind the files waiting
        // there, and publishes them first wherever it prints.
        if (walked.met != Met::entry || (walked.streamed && !run_.extract))
            publish_waiting(run_);
        switch (walked.met) {
        case Met::end:
            return Next::stop;
        case Met::bad_header:
            fs_tell(run_.reporter, FsEvent::bad_entry_header, "");
            return Next::stop;
        case Met::claims_more:
            fs_tell(run_.reporter, FsEvent::claims_more, entry.path);
            return Next::stop;
        case Met::truncated:
            fs_tell(run_.reporter, FsEvent::truncated_archive, "");
            return Next::stop;
        case Met::entry:
            break;
        }
        progress_set(walked.offset);
        if (!walked.selected)
            return Next::entry;
        ++*selected;
        progress_file(entry.path);
        if (entry.flags & ENTRY_FLAG_DIR)
            return handle_directory(run_, walked);
        if (walked.streamed) {
            start_waiting_jobs(true);  // the threads decode what is waiting meanwhile
            const uint64_t free_memory = ledger_.capacity() - std::min(ledger_.capacity(), ledger_.in_use());
            return handle_streamed_file(run_, walked, std::max(free_memory, MIN_STREAM_MEMORY));
        }
        wait_for(walked);
        if (walked.job->decode_again)
            decode_again(walked);
        return handle_job_file(run_, entry, *walked.job);
    }

    ExtractRun& run_;
    const EntryFilter& filter_;
    MemoryLedger ledger_;
    std::size_t batch_entries_;
    uint64_t ahead_bytes_;
    std::size_t heavy_ahead_max_;
    std::size_t heavy_ahead_ = 0;  // heavy entries of the queue started by themselves
    uint64_t stored_ahead_ = 0;  // of the queue's entries
    std::unordered_multiset<std::string> pending_files_;  // paths of the queue's file entries, extracting
    std::deque<Walked> queue_;
    std::deque<Walked*> waiting_;  // jobs not started yet, in archive order
    // Heavy entries not started yet, the longest on top, the earlier of
    // equals first.
    struct Heavy {
        uint64_t cost;
        uint64_t read;  // its place among the heavy entries read
        Walked* walked;
        bool operator<(const Heavy& other) const
        {
            return cost != other.cost ? cost < other.cost : read > other.read;
        }
    };
    std::vector<Heavy> heavy_;
    uint64_t heavy_read_ = 0;
    bool walk_ended_ = false;
    std::string last_parent_;          // of the entry read last (extracting)
    uint64_t entries_read_ = 0;
    uint64_t directory_runs_ = 0;      // of the entries read (extracting)
};

}  // namespace

namespace {

// mkdir of one level: 0 when a directory is there afterwards, else the errno.
// Whatever mkdir says about a directory that is already there (EEXIST, or
// EROFS on some file systems), it is no failure; a file or a dangling link
// in its place is.
int make_one_directory(const std::string& directory)
{
    if (mkdir_long_path(directory.c_str(), 0777) == 0)
        return 0;
    const int error = errno;
    struct stat status;
    if (stat_long_path(directory.c_str(), &status, true) == 0 && S_ISDIR(status.st_mode))
        return 0;
    return error;
}

// The length of path's first length bytes without the slashes that end
// them (a name ending in '/' has an empty last component for the calls that
// take paths longer than PATH_MAX apart).
std::size_t without_trailing_slashes(const std::string& path, std::size_t length)
{
    while (length > 1 && path[length - 1] == '/')
        --length;
    return length;
}

// The length of the directory part of path's first length bytes (which end
// in no slash), or npos when there is no level above to make.
std::size_t parent_length(const std::string& path, std::size_t length)
{
    const std::size_t slash = length == 0 ? std::string::npos : path.rfind('/', length - 1);
    return slash == std::string::npos || slash == 0 ? std::string::npos : without_trailing_slashes(path, slash);
}

}  // namespace

// The deepest level is tried first, and the levels above only while one is
// missing: a tree being filled costs one mkdir per directory, whatever its
// depth. The first level that fails from the top is the cause (the levels
// below it fail because of it), as when every level is made in turn.
int make_directories(const std::string& path)
{
    std::vector<std::size_t> missing;  // lengths of the levels to make, deepest first
    std::size_t length = without_trailing_slashes(path, path.size());
    int error = 0;
    for (;;) {
        error = make_one_directory(path.substr(0, length));
        if (error != ENOENT && error != ENOTDIR)
            break;
        const std::size_t above = parent_length(path, length);
        if (above == std::string::npos)
            break;
        missing.push_back(length);
        length = above;
    }
    for (auto it = missing.rbegin(); error == 0 && it != missing.rend(); ++it)
        error = make_one_directory(path.substr(0, *it));
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

void extract_archive(const char* archive_path, const char* destination, OverwritePolicy policy,
                     bool extract, const EntryFilter& filter, const FsReporter& reporter)
{
    ExtractRun run(reporter);
    FileHandle archive;
    uint32_t entry_count = 0;
    int error = 0;
    const ArchiveOpen opened = open_archive(archive_path, &archive, &entry_count, &run.file_size, &error);
    if (opened != ArchiveOpen::ok) {
        FsReport report{FsEvent::archive_not_opened};
        report.path = archive_path;
        report.opened = opened;
        report.error = error;
        fs_tell(reporter, report);
        return;
    }
    run.archive = archive.get();
    // An empty destination is taken as the current directory: joined as it
    // is, it would turn every stored path into an absolute one.
    run.destination = destination != nullptr && destination[0] != '\0' ? destination : ".";
    run.policy = policy;
    run.extract = extract;

    uint64_t selected = 0;
    {
        ProgressRun progress(run.file_size);
        ArchiveReader reader(run, filter);
        selected = reader.run();
        publish_waiting(run);
    }
    restore_directories(run);
    if (selected == 0) {
        FsReport report{FsEvent::nothing_selected};
        report.filter = &filter;
        fs_tell(reporter, report);
    }
    if (run.trailing_bytes)
        fs_tell(reporter, FsEvent::trailing_bytes, archive_path);
}
