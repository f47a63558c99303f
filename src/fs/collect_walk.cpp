// Depth-first walk of the directories below the command-line inputs.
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

// The status of one listed name (links followed), whether the name itself
// is a link, and the errno value when there is no status.
struct LookedAt {
    struct stat status {};
    bool is_link = false;
    int error = 0;
};

// Names looked at by one thread at a time, and the fewest that are worth
// handing to the threads at all.
constexpr std::size_t LOOKS_PER_TASK = 32;
constexpr std::size_t LOOKS_IN_PARALLEL = 64;

// Takes the status of every name of the directory open as dir_fd but the
// regular files (the final pass opens those, and takes theirs from the
// open file), on every thread when there are many: the walk then goes
// through them in order, so what it adds and reports is the same as one
// name after another.
void look_at_names(int dir_fd, const std::vector<ListedName>& names, std::vector<LookedAt>* looks)
{
    std::vector<std::size_t> wanted;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!names[i].regular)
            wanted.push_back(i);
    auto look = [&](std::size_t i) {
        LookedAt& seen = (*looks)[i];
        const char* name = names[i].name.c_str();
        if (names[i].maybe_link && fstatat(dir_fd, name, &seen.status, AT_SYMLINK_NOFOLLOW) == 0)
            seen.is_link = S_ISLNK(seen.status.st_mode);
        if (fstatat(dir_fd, name, &seen.status, 0) != 0)
            seen.error = errno;
    };
    if (wanted.size() < LOOKS_IN_PARALLEL) {
        for (std::size_t i : wanted)
            look(i);
        return;
    }
    parallel_for((wanted.size() + LOOKS_PER_TASK - 1) / LOOKS_PER_TASK, [&](uint64_t task) {
        const std::size_t end = std::min(wanted.size(), static_cast<std::size_t>(task + 1) * LOOKS_PER_TASK);
        for (std::size_t i = static_cast<std::size_t>(task) * LOOKS_PER_TASK; i < end; ++i)
            look(wanted[i]);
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

}  // namespace

void DirectoryWalk::problem(FsEvent event, const std::string& path, int error)
{
    fs_tell(reporter_, event, path, error);
    ++problems_;
}

bool DirectoryWalk::add_item(const Names& names, bool is_dir, const struct stat& status)
{
    std::string stored = is_dir ? names.stored + "/" : names.stored;
    if (stored.size() > MAX_STORED_PATH) {
        FsReport report{FsEvent::path_too_long};
        report.path = names.source;
        report.number = MAX_STORED_PATH;
        fs_tell(reporter_, report);
        ++problems_;
        return false;
    }
    add_input(list_, names.source, stored, is_dir, static_cast<uint32_t>(status.st_mode & 07777),
              static_cast<int64_t>(status.st_mtime));
    list_->items.back().read_path = names.read;
    list_->items.back().identity = file_identity_of(status);
    return true;
}

void DirectoryWalk::walk_root(int dir_fd, const std::string& source, const std::string& read,
                              const std::string& stored_prefix, const FileIdentity& identity)
{
    walked_.insert(identity);
    std::vector<FileIdentity> ancestors{identity};
    walk_open(dir_fd, Names{source, read, stored_prefix}, &ancestors, false);
}

// ancestors: the directories from the walk's root to this one, included.
// dedupe: skip real directories already walked too (in the walks of links,
// whose targets may hold directories walked before).
void DirectoryWalk::walk_open(int dir_fd, const Names& dir, std::vector<FileIdentity>* ancestors,
                              bool dedupe)
{
    std::vector<ListedName> names;
    if (!list_names(dir_fd, &names)) {
        problem(FsEvent::cannot_open_directory, dir.source, errno);
        return;
    }
    std::vector<LookedAt> looks(names.size());
    look_at_names(dir_fd, names, &looks);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const ListedName& listed = names[i];
        const char* name = listed.name.c_str();
        Names child{dir.source + "/" + listed.name, dir.read + "/" + listed.name,
                    dir.stored + "/" + listed.name};
        const struct stat& status = looks[i].status;
        const bool is_link = looks[i].is_link;
        if (looks[i].error != 0) {
            problem(FsEvent::cannot_stat, child.source, looks[i].error);
            continue;
        }
        if (listed.regular || S_ISREG(status.st_mode)) {
            add_item(child, false, status);  // no status yet for a regular file: the final pass takes it
        } else if (!S_ISDIR(status.st_mode)) {
            fs_tell(reporter_, FsEvent::special_file, child.source);
        } else if (is_link) {
            links_.push(PendingLink{std::move(child), *ancestors});
        } else {
            const FileIdentity identity = file_identity_of(status);
            if (contains(*ancestors, identity)) {  // a bind mount of an ancestor
                fs_tell(reporter_, FsEvent::directory_loop, child.source);
            } else if (dedupe && walked_.count(identity) != 0) {
                fs_tell(reporter_, FsEvent::directory_walked, child.source);
            } else {
                descend(dir_fd, name, child, status, ancestors);
            }
        }
    }
}

// Adds a directory's item (its status from its own handle when it opens)
// and walks it.
void DirectoryWalk::descend(int parent_fd, const char* name, const Names& child,
                            const struct stat& status, std::vector<FileIdentity>* ancestors)
{
    int fd = open_directory_at(parent_fd, name);
    const int open_error = errno;
    struct stat own = status;
    if (fd >= 0 && fstat(fd, &own) != 0)
        own = status;
    if (!add_item(child, true, own)) {
        if (fd >= 0)
            close(fd);
        return;
    }
    if (fd < 0) {
        problem(FsEvent::cannot_open_directory, child.source, open_error);
        return;
    }
    const FileIdentity identity = file_identity_of(own);
    walked_.insert(identity);
    ancestors->push_back(identity);
    walk_open(fd, child, ancestors, true);
    ancestors->pop_back();
    close(fd);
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
        walk_open(fd, names, &ancestors, true);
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
