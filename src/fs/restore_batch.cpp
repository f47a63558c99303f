#include "fs/restore_batch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "fs/paths.h"
#include "util/alloc.h"
#include "util/open_file.h"
#include "util/printable.h"

namespace {

// Few enough that the temporaries fit the interrupt cleanup's table beside
// the program's other registrations, and that the bytes not yet synced stay
// modest; many enough that a tree of thousands of small files costs a few
// syncs.
constexpr std::size_t BATCH_FILES = 2048;
constexpr uint64_t BATCH_BYTES = uint64_t{128} << 20;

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
    return batch.files > 0;
}

bool batch_touches(const RestoreBatch& batch, const std::string& path)
{
    if (batch.targets.empty())
        return false;
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (batch.targets.count(path.substr(0, slash)) != 0)
            return true;
    return batch.targets.count(path) != 0;
}

bool batch_add_file(RestoreBatch* batch, std::unique_ptr<PublishFile> prepared, uint64_t length,
                    std::string line)
{
    batch->targets.insert(prepared->target());
    batch->items.push_back({std::move(prepared), std::move(line)});
    ++batch->files;
    batch->bytes += length;
    return batch->files >= BATCH_FILES || batch->bytes >= BATCH_BYTES;
}

void batch_add_line(RestoreBatch* batch, std::string line)
{
    if (!batch_waiting(*batch)) {
        std::fputs(line.c_str(), stdout);
        return;
    }
    batch->items.push_back({nullptr, std::move(line)});
}

int batch_publish(RestoreBatch* batch)
{
    std::vector<int> errors(batch->items.size(), 0);
    if (batch_waiting(*batch)) {
        // The data of every file first: no name may reach a file that a
        // power cut could leave partial.
        std::map<std::string, int> synced = sync_file_systems(*batch, errors);
        for (std::size_t i = 0; i < batch->items.size(); ++i) {
            PublishFile* file = batch->items[i].file.get();
            if (file == nullptr)
                continue;
            int error = synced[parent_directory(file->target())];
            if (error == 0)
                error = restore_path_refusal(file->target());  // taken meanwhile?
            if (error == 0)
                error = file->commit_prepared(true);
            if (error != 0)
                file->discard();
            errors[i] = error;
        }
        // Then the renames, and the directories made for them, in one sync
        // of each file system rather than one of each directory.
        std::map<std::string, int> renamed = sync_file_systems(*batch, errors);
        for (std::size_t i = 0; i < batch->items.size(); ++i) {
            const PublishFile* file = batch->items[i].file.get();
            if (file != nullptr && errors[i] == 0)
                errors[i] = renamed[parent_directory(file->target())];
        }
    }
    int status = 0;
    for (std::size_t i = 0; i < batch->items.size(); ++i) {
        const RestoreBatch::Item& item = batch->items[i];
        if (errors[i] == 0) {
            std::fputs(item.line.c_str(), stdout);
            continue;
        }
        std::fflush(stdout);
        std::fprintf(stderr, "%s: cannot write %s: %s\n", program_name, printable(item.file->target()).c_str(),
                     std::strerror(errors[i]));
        status = 2;
    }
    *batch = RestoreBatch{};
    return status;
}
