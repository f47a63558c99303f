// The walk of the directories below the command-line inputs: a parallel
// survey of what is there, then the depth-first walk through it on one
// thread.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/format.h"
#include "fs/paths.h"
#include "fs/walk.h"
#include "util/descriptor_turn.h"
#include "util/open_file.h"
#include "util/thread_pool.h"

namespace {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct ListedName {
    std::string name;
    bool maybe_link = false;  // the listing says link, or does not say
    bool regular = false;     // the listing says regular file (no link)
};

// The names of the directory open as dir_fd, in the order the listing
// yields them, "." and ".." left out; false with errno set when it cannot be
// listed. The listing runs on a duplicate, so dir_fd stays usable.
bool list_names(int dir_fd, std::vector<ListedName>* names)
{
    int copy = dup(dir_fd);
    if (copy < 0)
        return false;
    DirHandle dir(fdopendir(copy));
    if (!dir) {
        int error = errno;
        close(copy);
        errno = error;
        return false;
    }
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            names->push_back({name, entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN,
                              entry->d_type == DT_REG});
        errno = 0;
    }
    return errno == 0;
}

}  // namespace

// One name of a surveyed directory: what its listing said, its status (links
// followed; none for a name the listing calls a regular file), and what
// opening it gave: for a regular file its status from the open file, or
// why it cannot be read; for a real subdirectory its status from its own
// descriptor, or why it cannot be opened.
struct SurveyedName {
    std::string name;
    bool regular = false;  // the listing says regular file (no link)
    bool is_link = false;
    int error = 0;         // no status: the errno value
    struct stat status {};
    int opened = InputItem::NOT_OPENED;  // a file: 0, or the errno value that makes it unreadable
    int open_error = 0;    // a subdirectory that could not be opened: the errno value
    struct stat own {};    // a file's or a subdirectory's status from its own descriptor
};

// A directory as the survey found it, its names in listing order.
struct SurveyedDirectory {
    int list_error = 0;  // it could not be listed: the errno value
    std::vector<SurveyedName> names;
};

namespace {

// Names looked at by one thread at a time, and the fewest that are worth
// handing to the threads at all.
constexpr std::size_t LOOKS_PER_TASK = 32;
constexpr std::size_t LOOKS_IN_PARALLEL = 64;

// Takes the status of every name of the directory open as dir_fd into
// *found (but the regular files the listing names: the status of a file is
// the open file's) and opens every regular file, as the final pass would,
// on every thread when there are many: the walk then goes through them in
// order, so what it adds and reports is the same as one name after another.
// The names are moved into *found.
void look_at_names(int dir_fd, std::vector<ListedName>& names, std::vector<SurveyedName>* found)
{
    found->resize(names.size());
    auto look = [&](std::size_t i) {
        SurveyedName& seen = (*found)[i];
        seen.name = std::move(names[i].name);
        seen.regular = names[i].regular;
        const char* name = seen.name.c_str();
        if (!seen.regular) {
            if (names[i].maybe_link && fstatat(dir_fd, name, &seen.status, AT_SYMLINK_NOFOLLOW) == 0)
                seen.is_link = S_ISLNK(seen.status.st_mode);
            if (fstatat(dir_fd, name, &seen.status, 0) != 0) {
                seen.error = errno;
                return;
            }
            if (!S_ISREG(seen.status.st_mode))
                return;
        }
        int fd = -1;
        seen.opened = open_regular_file_at(dir_fd, name, O_RDONLY, &fd, &seen.own, false);
        if (fd >= 0)
            close(fd);
    };
    if (names.size() < LOOKS_IN_PARALLEL) {
        for (std::size_t i = 0; i < names.size(); ++i)
            look(i);
        return;
    }
    parallel_for((names.size() + LOOKS_PER_TASK - 1) / LOOKS_PER_TASK, [&](uint64_t task) {
        const std::size_t end = std::min(names.size(), static_cast<std::size_t>(task + 1) * LOOKS_PER_TASK);
        DescriptorTurn turn;  // a task does little but open and close
        for (std::size_t i = static_cast<std::size_t>(task) * LOOKS_PER_TASK; i < end; ++i)
            look(i);
    });
}

int open_directory_at(int dir_fd, const char* name)
{
    return openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
}

bool contains(const std::vector<FileIdentity>& identities, const FileIdentity& identity)
{
    return std::find(identities.begin(), identities.end(), identity) != identities.end();
}

// The parallel survey of the directory open as dir_fd, into *found. Its
// subdirectories are opened relative to it, several at once, and each one
// not claimed yet (by identity, in the survey) is surveyed in turn below
// the open descriptor; the descriptors held are those of the directories
// being surveyed, as many as the threads times the depth at most.
void survey_directory(int dir_fd, SurveyedDirectory* found, Survey* survey);

// Takes the directory with this identity for the caller to survey: its
// empty record, or null when it has one already.
SurveyedDirectory* claim(Survey* survey, const FileIdentity& identity)
{
    std::lock_guard<std::mutex> lock(survey->mutex);
    std::unique_ptr<SurveyedDirectory>& slot = survey->directories[identity];
    if (slot)
        return nullptr;
    slot = std::make_unique<SurveyedDirectory>();
    return slot.get();
}

void survey_directory(int dir_fd, SurveyedDirectory* found, Survey* survey)
{
    std::vector<ListedName> names;
    if (!list_names(dir_fd, &names)) {
        found->list_error = errno != 0 ? errno : EIO;
        return;
    }
    look_at_names(dir_fd, names, &found->names);
    std::vector<std::size_t> subdirectories;
    for (std::size_t i = 0; i < found->names.size(); ++i) {
        const SurveyedName& name = found->names[i];
        if (!name.regular && name.error == 0 && S_ISDIR(name.status.st_mode) && !name.is_link)
            subdirectories.push_back(i);
    }
    parallel_for(subdirectories.size(), [&](uint64_t k) {
        SurveyedName& name = found->names[subdirectories[k]];
        const int fd = open_directory_at(dir_fd, name.name.c_str());
        name.open_error = fd < 0 ? errno : 0;
        name.own = name.status;
        if (fd < 0)
            return;
        if (fstat(fd, &name.own) != 0)
            name.own = name.status;
        if (SurveyedDirectory* below = claim(survey, file_identity_of(name.own)))
            survey_directory(fd, below, survey);
        close(fd);
    });
}

}  // namespace

void DirectoryWalk::problem(FsEvent event, const std::string& path, int error)
{
    fs_tell(reporter_, event, path, error);
    ++problems_;
}

InputItem* DirectoryWalk::add_item(Names names, bool is_dir, const struct stat& status)
{
    if (is_dir)
        names.stored += '/';
    if (names.stored.size() > MAX_STORED_PATH) {
        FsReport report{FsEvent::path_too_long};
        report.path = names.source;
        report.number = MAX_STORED_PATH;
        fs_tell(reporter_, report);
        ++problems_;
        return nullptr;
    }
    InputItem& item = list_->items.emplace_back();
    item.source_path = std::move(names.source);
    item.read_path = std::move(names.read);
    item.stored_path = std::move(names.stored);
    item.is_dir = is_dir;
    item.mode = static_cast<uint32_t>(status.st_mode & 07777);
    item.mtime = static_cast<int64_t>(status.st_mtime);
    item.identity = file_identity_of(status);
    return &item;
}

DirectoryWalk::DirectoryWalk(InputList* list, const FsReporter& reporter) : list_(list), reporter_(reporter) {}

DirectoryWalk::~DirectoryWalk() = default;

// What the survey found of the directory open as dir_fd, surveying it now
// when it has not been.
const SurveyedDirectory* DirectoryWalk::surveyed(int dir_fd, const FileIdentity& identity)
{
    if (SurveyedDirectory* found = claim(&survey_, identity))
        survey_directory(dir_fd, found, &survey_);
    std::lock_guard<std::mutex> lock(survey_.mutex);
    return survey_.directories[identity].get();
}

void DirectoryWalk::walk_root(int dir_fd, const std::string& source, const std::string& read,
                              const std::string& stored_prefix, const FileIdentity& identity)
{
    walked_.insert(identity);
    std::vector<FileIdentity> ancestors{identity};
    walk_listed(surveyed(dir_fd, identity), Names{source, read, stored_prefix}, &ancestors, false);
}

// ancestors: the directories from the walk's root to this one, included.
// dedupe: skip real directories already walked too (in the walks of links,
// whose targets may hold directories walked before).
void DirectoryWalk::walk_listed(const SurveyedDirectory* dir_found, const Names& dir,
                                std::vector<FileIdentity>* ancestors, bool dedupe)
{
    if (dir_found->list_error != 0) {
        problem(FsEvent::cannot_open_directory, dir.source, dir_found->list_error);
        return;
    }
    for (const SurveyedName& found : dir_found->names) {
        Names child{dir.source + "/" + found.name, dir.read + "/" + found.name, dir.stored + "/" + found.name};
        const struct stat& status = found.status;
        if (found.error != 0) {
            problem(FsEvent::cannot_stat, child.source, found.error);
            continue;
        }
        if (found.regular || S_ISREG(status.st_mode)) {
            InputItem* item = add_item(std::move(child), false, found.opened == 0 ? found.own : status);
            if (item != nullptr && found.opened != InputItem::NOT_OPENED) {
                item->opened = found.opened;
                item->size = found.opened == 0 && found.own.st_size > 0 ? static_cast<uint64_t>(found.own.st_size) : 0;
            }
        } else if (!S_ISDIR(status.st_mode)) {
            fs_tell(reporter_, FsEvent::special_file, child.source);
        } else if (found.is_link) {
            links_.push(PendingLink{std::move(child), *ancestors});
        } else {
            const FileIdentity identity = file_identity_of(status);
            if (contains(*ancestors, identity)) {  // a bind mount of an ancestor
                fs_tell(reporter_, FsEvent::directory_loop, child.source);
            } else if (dedupe && walked_.count(identity) != 0) {
                fs_tell(reporter_, FsEvent::directory_walked, child.source);
            } else {
                descend(found, child, ancestors);
            }
        }
    }
}

// Adds a directory's item (its status from its own handle when it opened)
// and walks what the survey found in it.
void DirectoryWalk::descend(const SurveyedName& found, const Names& child, std::vector<FileIdentity>* ancestors)
{
    if (!add_item(child, true, found.own))
        return;
    if (found.open_error != 0) {
        problem(FsEvent::cannot_open_directory, child.source, found.open_error);
        return;
    }
    const FileIdentity identity = file_identity_of(found.own);
    const SurveyedDirectory* below = nullptr;
    {
        std::lock_guard<std::mutex> lock(survey_.mutex);
        auto at = survey_.directories.find(identity);
        below = at != survey_.directories.end() ? at->second.get() : nullptr;
    }
    // Every directory the survey opened was surveyed under the identity of
    // its descriptor, here or under another name.
    if (below == nullptr) {
        problem(FsEvent::cannot_open_directory, child.source, EIO);
        return;
    }
    walked_.insert(identity);
    ancestors->push_back(identity);
    walk_listed(below, child, ancestors, true);
    ancestors->pop_back();
}

void DirectoryWalk::walk_link(const PendingLink& link)
{
    const Names& names = link.names;
    int fd = open_long_path(names.read.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        problem(FsEvent::cannot_open_directory, names.source, errno);
        if (fd >= 0)
            close(fd);
        return;
    }
    const FileIdentity identity = file_identity_of(status);
    if (contains(link.ancestors, identity) || walked_.count(identity) != 0) {
        fs_tell(reporter_, contains(link.ancestors, identity) ? FsEvent::directory_loop : FsEvent::directory_walked,
                names.source);
        close(fd);
        return;
    }
    if (add_item(names, true, status)) {
        walked_.insert(identity);
        std::vector<FileIdentity> ancestors = link.ancestors;
        ancestors.push_back(identity);
        walk_listed(surveyed(fd, identity), names, &ancestors, true);
    }
    close(fd);
}

void DirectoryWalk::finish()
{
    while (!links_.empty()) {
        PendingLink link = links_.top();
        links_.pop();
        walk_link(link);
    }
}
