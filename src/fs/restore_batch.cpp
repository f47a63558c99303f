#include "fs/restore_batch.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <thread>

#include "fs/paths.h"
#include "util/open_file.h"
#include "util/thread_pool.h"

namespace {

// Few enough that the temporaries of two batches fit the interrupt
// cleanup's table beside the program's other registrations, and that the
// bytes not yet synced stay modest; many enough that a tree of thousands of
// small files costs a few syncs.
constexpr std::size_t BATCH_FILES = 2048;
constexpr uint64_t BATCH_BYTES = uint64_t{128} << 20;
// Each directory of a waiting file holds a descriptor until the rename:
// two batches of this many, with the files written ahead, stay well under
// the common limit of 1024 open files.
constexpr std::size_t BATCH_DIRECTORIES = 256;

}  // namespace

// A batch published on a thread of its own: the thread syncs the file
// systems once, which makes the data of batch durable and, with it, the
// renames of the batch before (renamed), then renames batch's files. The
// renames of batch are made durable by the next one's sync, or by the last
// sync of batch_publish.
struct BatchInFlight {
    RestoreBatch batch;
    std::vector<int> errors;
    RestoreBatch renamed;
    std::vector<int> renamed_errors;
    std::thread thread;
    ~BatchInFlight();
};

namespace {

// A batch and the outcome of each of its items so far.
struct BatchOutcome {
    const RestoreBatch* batch;
    std::vector<int>* errors;
};

// Syncs once each file system that holds a directory of the batches' files
// (a link in the destination may lead elsewhere), those whose error is
// still 0, and gives each of those files the outcome for its file system.
void sync_file_systems(std::initializer_list<BatchOutcome> batches)
{
    std::map<std::string, int> outcome;
    for (const BatchOutcome& part : batches)
        for (std::size_t i = 0; i < part.batch->items.size(); ++i)
            if (part.batch->items[i].file != nullptr && (*part.errors)[i] == 0)
                outcome.emplace(parent_directory(part.batch->items[i].file->target()), 0);
    std::map<dev_t, int> devices;
    for (auto& [directory, error] : outcome) {
        struct stat status;
        if (stat_long_path(directory.c_str(), &status, true) != 0) {
            error = errno;
            continue;
        }
        auto [device, added] = devices.emplace(status.st_dev, 0);
        if (added)
            device->second = sync_file_system(directory);
        error = device->second;
    }
    for (const BatchOutcome& part : batches)
        for (std::size_t i = 0; i < part.batch->items.size(); ++i)
            if (part.batch->items[i].file != nullptr && (*part.errors)[i] == 0)
                (*part.errors)[i] = outcome.at(parent_directory(part.batch->items[i].file->target()));
}

}  // namespace

int restore_path_refusal(const std::string& path)
{
    struct stat status;
    if (stat_long_path(path.c_str(), &status, false) != 0)
        return errno == ENOENT ? 0 : errno;
    return not_regular_error(status.st_mode);
}

bool batch_waiting(const RestoreBatch& batch)
{
    return batch.files > 0 || batch.in_flight != nullptr;
}

namespace {

bool names_touch(const std::unordered_set<std::string>& targets, const std::string& path)
{
    if (targets.empty())
        return false;
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (targets.count(path.substr(0, slash)) != 0)
            return true;
    return targets.count(path) != 0;
}

}  // namespace

bool batch_touches(const RestoreBatch& batch, const std::string& path)
{
    return names_touch(batch.targets, path) ||
           (batch.in_flight != nullptr && (names_touch(batch.in_flight->batch.targets, path) ||
                                           names_touch(batch.in_flight->renamed.targets, path)));
}

bool batch_add_file(RestoreBatch* batch, std::unique_ptr<PublishFile> prepared, uint64_t length,
                    RestoreBatch::Line line)
{
    batch->targets.insert(prepared->target());
    batch->directories.insert(parent_directory(prepared->target()));
    batch->items.push_back({std::move(prepared), std::move(line)});
    ++batch->files;
    batch->bytes += length;
    return batch->files >= BATCH_FILES || batch->bytes >= BATCH_BYTES ||
           batch->directories.size() >= BATCH_DIRECTORIES;
}

void tell_line(const RestoreBatch::Line& line, const FsReporter& reporter)
{
    FsReport report{line.event};
    report.path = line.path;
    report.rs_corrected = line.rs_corrected;
    report.bch_corrected = line.bch_corrected;
    fs_tell(reporter, report);
}

void batch_add_line(RestoreBatch* batch, RestoreBatch::Line line, const FsReporter& reporter)
{
    if (!batch_waiting(*batch)) {
        tell_line(line, reporter);
        return;
    }
    batch->items.push_back({nullptr, std::move(line)});
}

namespace {

// Where each run of items whose files share a directory begins, and the
// item count at the end (lines alone join the run they stand in).
std::vector<std::size_t> directory_runs(const RestoreBatch& batch)
{
    std::vector<std::size_t> starts{0};
    std::string current;
    for (std::size_t i = 0; i < batch.items.size(); ++i) {
        const PublishFile* file = batch.items[i].file.get();
        if (file == nullptr)
            continue;
        std::string directory = parent_directory(file->target());
        if (directory != current && i > 0 && !current.empty())
            starts.push_back(i);
        current = std::move(directory);
    }
    starts.push_back(batch.items.size());
    return starts;
}

// Renames the files of batch whose data is durable (errors[i] 0) over
// their names: errors[i] is then the outcome for items[i], short of the
// sync that makes the renames durable.
void rename_files(RestoreBatch& batch, std::vector<int>& errors)
{
    // The renames on every thread: the targets of a batch are distinct
    // and none lies below another (batch_touches), so their order changes
    // nothing. The kernel renames in one directory one at a time, so a
    // thread takes each run of files of one directory: threads working in
    // the same directory would only wait for each other.
    const std::vector<std::size_t> runs = directory_runs(batch);
    parallel_for(runs.size() - 1, [&](uint64_t run) {
        for (std::size_t i = runs[run]; i < runs[run + 1]; ++i) {
            PublishFile* file = batch.items[i].file.get();
            if (file == nullptr)
                continue;
            int error = errors[i];
            if (error == 0)
                error = restore_path_refusal(file->target());  // taken meanwhile?
            if (error == 0)
                error = file->commit_prepared(true);
            if (error != 0)
                file->discard();
            errors[i] = error;
        }
    });
}

// The work of a batch in flight (BatchInFlight). The data of every file
// is synced before its rename: no name may reach a file that a power cut
// could leave partial.
void sync_and_rename(BatchInFlight& job)
{
    sync_file_systems({{&job.renamed, &job.renamed_errors}, {&job.batch, &job.errors}});
    rename_files(job.batch, job.errors);
}

// Tells the lines of a published batch, each file's error in its place.
void tell_lines(const RestoreBatch& batch, const std::vector<int>& errors, const FsReporter& reporter)
{
    for (std::size_t i = 0; i < batch.items.size(); ++i) {
        const RestoreBatch::Item& item = batch.items[i];
        if (errors[i] == 0)
            tell_line(item.line, reporter);
        else
            fs_tell(reporter, FsEvent::publish_failed, item.file->target(), errors[i]);
    }
}

// Collects the batch in flight, if any: waits for it, tells the lines of
// the batch its sync made durable, and gives back the job, its own renames
// not yet durable (null when there was none).
std::shared_ptr<BatchInFlight> finish_in_flight(RestoreBatch* batch, const FsReporter& reporter)
{
    std::shared_ptr<BatchInFlight> in_flight = std::move(batch->in_flight);
    batch->in_flight.reset();
    if (in_flight == nullptr)
        return nullptr;
    in_flight->thread.join();
    tell_lines(in_flight->renamed, in_flight->renamed_errors, reporter);
    in_flight->renamed = RestoreBatch{};
    return in_flight;
}

// A job for the current batch, behind the renames of the one before.
std::shared_ptr<BatchInFlight> next_job(RestoreBatch* batch, const FsReporter& reporter)
{
    std::shared_ptr<BatchInFlight> before = finish_in_flight(batch, reporter);
    auto job = std::make_shared<BatchInFlight>();
    if (before != nullptr) {
        job->renamed = std::move(before->batch);
        job->renamed_errors = std::move(before->errors);
    }
    job->batch = std::move(*batch);
    *batch = RestoreBatch{};
    job->errors.assign(job->batch.items.size(), 0);
    return job;
}

}  // namespace

BatchInFlight::~BatchInFlight()
{
    if (thread.joinable())
        thread.join();
}

void batch_publish(RestoreBatch* batch, const FsReporter& reporter)
{
    if (!batch_waiting(*batch)) {
        tell_lines(*batch, std::vector<int>(batch->items.size(), 0), reporter);
        *batch = RestoreBatch{};
        return;
    }
    std::shared_ptr<BatchInFlight> job = next_job(batch, reporter);
    if (job->batch.files > 0 || job->renamed.files > 0)
        sync_and_rename(*job);
    tell_lines(job->renamed, job->renamed_errors, reporter);
    // Then the renames, and the directories made for them, in one sync of
    // each file system rather than one of each directory.
    if (job->batch.files > 0)
        sync_file_systems({{&job->batch, &job->errors}});
    tell_lines(job->batch, job->errors, reporter);
}

void batch_publish_ahead(RestoreBatch* batch, const FsReporter& reporter)
{
    std::shared_ptr<BatchInFlight> job = next_job(batch, reporter);
    // Its signals blocked, as the pool's workers have them: a signal is
    // handled by the main thread, which alone decides what an interrupted
    // run leaves behind.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    BatchInFlight* work = job.get();
    job->thread = std::thread([work] { sync_and_rename(*work); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    batch->in_flight = std::move(job);
}
