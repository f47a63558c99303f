// Depth-first walk of a directory below a command-line input.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fs/input_list.h"
#include "fs/paths.h"
#include "util/alloc.h"
#include "util/printable.h"

namespace {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The names of a directory in the order the listing yields them, "." and
// ".." left out; false with errno set when it cannot be listed. The listing
// is closed before the caller descends, so deep trees hold no descriptors.
bool list_names(const std::string& source_dir, std::vector<std::string>* names)
{
    DirHandle dir(opendir(source_dir.c_str()));
    if (!dir)
        return false;
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            names->emplace_back(name);
    }
    return true;
}

// ancestors: identities of the directories on the path from the walk's root
// to source_dir, source_dir included. The walk follows links, so a link to an
// ancestor would otherwise recurse until the paths grow too long.
void walk_below(const std::string& source_dir, const std::string& stored_prefix, InputList* list,
                std::vector<FileIdentity>* ancestors)
{
    std::vector<std::string> names;
    if (!list_names(source_dir, &names)) {
        std::fprintf(stderr, "%s: cannot open directory %s: %s\n", program_name,
                     printable(source_dir).c_str(), std::strerror(errno));
        return;
    }
    for (const std::string& name : names) {
        std::string child_source = source_dir + "/" + name;
        std::string child_stored = stored_prefix + "/" + name;
        struct stat status;
        if (stat(child_source.c_str(), &status) != 0) {
            std::fprintf(stderr, "%s: cannot stat %s: %s\n", program_name, printable(child_source).c_str(),
                         std::strerror(errno));
            continue;
        }
        uint32_t mode = static_cast<uint32_t>(status.st_mode & 07777);
        int64_t mtime = static_cast<int64_t>(status.st_mtime);
        FileIdentity identity = file_identity_of(status);
        if (S_ISDIR(status.st_mode)) {
            if (std::find(ancestors->begin(), ancestors->end(), identity) != ancestors->end()) {
                std::fprintf(stderr, "%s: skipping %s (directory loop)\n", program_name,
                             printable(child_source).c_str());
                continue;
            }
            add_input(list, child_source, child_stored + "/", true, mode, mtime);
            list->items.back().identity = identity;
            ancestors->push_back(identity);
            walk_below(child_source, child_stored, list, ancestors);
            ancestors->pop_back();
        } else if (S_ISREG(status.st_mode)) {
            add_input(list, child_source, child_stored, false, mode, mtime);
            list->items.back().identity = identity;
        } else {
            std::fprintf(stderr, "%s: skipping special file %s\n", program_name,
                         printable(child_source).c_str());
        }
    }
}

}  // namespace

void walk_directory(const std::string& source_dir, const std::string& stored_prefix,
                    InputList* list)
{
    std::vector<FileIdentity> ancestors;
    struct stat status;
    if (stat(source_dir.c_str(), &status) == 0)
        ancestors.push_back(file_identity_of(status));
    walk_below(source_dir, stored_prefix, list, &ancestors);
}
