// Command-line inputs -> sorted InputList, and the final pass that drops the
// archive itself and unreadable files.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fs/input_list.h"
#include "fs/paths.h"
#include "util/alloc.h"
#include "util/file_handle.h"
#include "util/printable.h"

namespace {

void add_with_identity(InputList* list, const std::string& source, const std::string& stored,
                       bool is_dir, const struct stat& status)
{
    add_input(list, source, stored, is_dir, static_cast<uint32_t>(status.st_mode & 07777),
              static_cast<int64_t>(status.st_mtime));
    list->items.back().identity = file_identity_of(status);
}

// One command-line input: 0 when it was added (and walked), -1 after a message.
int collect_one(const char* input, InputList* list)
{
    struct stat status;
    if (stat(input, &status) != 0) {
        std::fprintf(stderr, "%s: cannot stat %s: %s\n", program_name, printable(input).c_str(),
                     std::strerror(errno));
        return -1;
    }
    std::string resolved;
    if (resolve_input_path(input, &resolved) != 0) {
        std::fprintf(stderr, "%s: cannot resolve %s: %s\n", program_name, printable(input).c_str(),
                     std::strerror(errno));
        return -1;
    }
    std::string name = last_path_component(resolved);
    if (S_ISDIR(status.st_mode)) {
        // The root has no last component, and an entry named "/" or ""
        // would be refused by every reader.
        if (name.empty()) {
            std::fprintf(stderr, "%s: cannot archive the root directory %s\n", program_name,
                         printable(input).c_str());
            return -1;
        }
        add_with_identity(list, resolved, name + "/", true, status);
        walk_directory(resolved, name, list);
        return 0;
    }
    if (S_ISREG(status.st_mode)) {
        add_with_identity(list, resolved, name, false, status);
        return 0;
    }
    std::fprintf(stderr, "%s: %s is not a regular file or directory\n", program_name,
                 printable(input).c_str());
    return -1;
}

// True when the file item may stay; prints why when it may not.
bool keep_in_final_pass(const InputItem& item, const char* exclusion_path,
                        const char* exclusion_label, const FileIdentity* archive)
{
    bool is_archive = (exclusion_path != nullptr && item.source_path == exclusion_path) ||
                      (archive != nullptr && item.identity == *archive);
    if (is_archive) {
        std::fprintf(stderr, "%s: skipping %s (it is %s)\n", program_name,
                     printable(item.source_path).c_str(), exclusion_label);
        return false;
    }
    FileHandle probe(std::fopen(item.source_path.c_str(), "rb"));
    if (!probe) {
        std::fprintf(stderr, "%s: skipping unreadable %s: %s\n", program_name,
                     printable(item.source_path).c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

void add_input(InputList* list, const std::string& source_path, const std::string& stored_path,
               bool is_dir, uint32_t mode, int64_t mtime)
{
    if (list->items.capacity() == 0)
        list->items.reserve(64);
    InputItem item;
    item.source_path = source_path;
    item.read_path = source_path;
    item.stored_path = stored_path;
    item.is_dir = is_dir;
    item.mode = mode;
    item.mtime = mtime;
    list->items.push_back(std::move(item));
}

void free_input_list(InputList* list)
{
    std::vector<InputItem>().swap(list->items);
}

int compare_by_stored_path(const InputItem& a, const InputItem& b)
{
    const std::string& x = a.stored_path;
    const std::string& y = b.stored_path;
    std::size_t common = std::min(x.size(), y.size());
    int order = common == 0 ? 0 : std::memcmp(x.data(), y.data(), common);  // unsigned bytes
    if (order != 0)
        return order;
    if (x.size() == y.size())
        return 0;
    return x.size() < y.size() ? -1 : 1;
}

int collect_inputs(const char* const* inputs, std::size_t input_count, const char* exclusion_path,
                   const char* exclusion_label, InputList* list, std::size_t* dropped)
{
    *dropped = 0;
    // The archive's identity is taken before anything is walked: only a file
    // that exists now can turn up in the walk.
    FileIdentity archive_identity;
    bool archive_exists = exclusion_path != nullptr &&
                          read_file_identity(exclusion_path, &archive_identity);

    for (std::size_t i = 0; i < input_count; ++i) {
        if (collect_one(inputs[i], list) != 0)
            return -1;
    }

    // Stable, so that equal stored paths keep the command-line order.
    std::stable_sort(list->items.begin(), list->items.end(),
                     [](const InputItem& a, const InputItem& b) {
                         return compare_by_stored_path(a, b) < 0;
                     });

    const FileIdentity* archive = archive_exists ? &archive_identity : nullptr;
    auto removed = std::remove_if(list->items.begin(), list->items.end(), [&](const InputItem& item) {
        if (item.is_dir || keep_in_final_pass(item, exclusion_path, exclusion_label, archive))
            return false;
        ++*dropped;
        return true;
    });
    list->items.erase(removed, list->items.end());
    return 0;
}
