#include "fs/restore_batch.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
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

struct BatchInFlight {
    RestoreBatch batch;
    std::vector<int> errors;
    std::thread thread;
    ~BatchInFlight();
};

namespace {

// Syncs once each file system that holds a directory of the batch's files
// (a link in the destination may lead elsewhere), those whose errors[i] is
// 0: each directory with the outcome for its file system.
std::map<std::string, int> sync_file_systems(const RestoreBatch& batch, const std::vector<int>& errors)
{
    std::map<std::string, int> outcome;
    for (std::size_t i = 0; i < batch.items.size(); ++i)
        if (batch.items[i].file != nullptr && errors[i] == 0)
            outcome.emplace(parent_directory(batch.items[i].file->target()), 0);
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
    return outcome;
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
           (batch.in_flight != nullptr && names_touch(batch.in_flight->batch.targets, path));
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

// Syncs, renames and syncs again the files of items (restore_batch.h):
// errors[i] is then the outcome for items[i].
void publish_files(RestoreBatch& batch, std::vector<int>& errors)
{
    // The data of every file first: no name may reach a file that a
    // power cut could leave partial.
    const std::map<std::string, int> synced = sync_file_systems(batch, errors);
    // The renames on every thread: the targets of a batch are distinct
    // and none lies below another (batch_touches), so their order changes
    // nothing. The kernel renames in one directory one at a time, so a
    // thread takes each run of files of one directory: threads working in
    // the same directory would only wait for each other.
    const std::size_t count = batch.items.size();
    const std::vector<std::size_t> runs = directory_runs(batch);
    parallel_for(runs.size() - 1, [&](uint64_t run) {
        for (std::size_t i = runs[run]; i < runs[run + 1]; ++i) {
            PublishFile* file = batch.items[i].file.get();
            if (file == nullptr)
                continue;
            int error = synced.at(parent_directory(file->target()));
            if (error == 0)
                error = restore_path_refusal(file->target());  // taken meanwhile?
            if (error == 0)
                error = file->commit_prepared(true);
            if (error != 0)
                file->discard();
            errors[i] = error;
        }
    });
    // Then the renames, and the directories made for them, in one sync of
    // each file system rather than one of each directory.
    const std::map<std::string, int> renamed = sync_file_systems(batch, errors);
    for (std::size_t i = 0; i < count; ++i) {
        const PublishFile* file = batch.items[i].file.get();
        if (file != nullptr && errors[i] == 0)
            errors[i] = renamed.at(parent_directory(file->target()));
    }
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

// Collects the batch in flight, if any: waits for it and tells its lines.
void finish_in_flight(RestoreBatch* batch, const FsReporter& reporter)
{
    std::shared_ptr<BatchInFlight> in_flight = std::move(batch->in_flight);
    batch->in_flight.reset();
    if (in_flight == nullptr)
        return;
    in_flight->thread.join();
    tell_lines(in_flight->batch, in_flight->errors, reporter);
}

}  // namespace

BatchInFlight::~BatchInFlight()
{
    if (thread.joinable())
        thread.join();
}

void batch_publish(RestoreBatch* batch, const FsReporter& reporter)
{
    finish_in_flight(batch, reporter);
    std::vector<int> errors(batch->items.size(), 0);
    if (batch->files > 0)
        publish_files(*batch, errors);
    tell_lines(*batch, errors, reporter);
    *batch = RestoreBatch{};
}

void batch_publish_ahead(RestoreBatch* batch, const FsReporter& reporter)
{
    finish_in_flight(batch, reporter);
    auto in_flight = std::make_shared<BatchInFlight>();
    in_flight->batch = std::move(*batch);
    *batch = RestoreBatch{};
    in_flight->errors.assign(in_flight->batch.items.size(), 0);
    // Its signals blocked, as the pool's workers have them: a signal is
    // handled by the main thread, which alone decides what an interrupted
    // run leaves behind.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    BatchInFlight* job = in_flight.get();
    in_flight->thread = std::thread([job] { publish_files(job->batch, job->errors); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    batch->in_flight = std::move(in_flight);
}
