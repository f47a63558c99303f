// Command-line inputs -> sorted InputList, and the final pass that drops the
// archive itself and unreadable files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <vector>

#include "fs/input_list.h"
#include "fs/paths.h"
#include "fs/walk.h"
#include "util/open_file.h"
#include "util/thread_pool.h"

namespace {

void add_with_identity(InputList* list, const std::string& source, const std::string& read,
                       const std::string& stored, bool is_dir, const struct stat& status)
{
    add_input(list, source, stored, is_dir, static_cast<uint32_t>(status.st_mode & 07777),
              static_cast<int64_t>(status.st_mtime));
    list->items.back().read_path = read;
    list->items.back().identity = file_identity_of(status);
}

// One command-line input: 0 when it was added (and walked), -1 after its
// event. The input is opened as typed, so that its status and what is
// stored of it come from one file even where the lexical source path, after
// a link and "..", would name another.
int collect_one(const char* input, InputList* list, DirectoryWalk* walk, const FsReporter& reporter)
{
    struct stat status;
    if (stat(input, &status) != 0) {
        fs_tell(reporter, FsEvent::cannot_stat, input, errno);
        return -1;
    }
    std::string resolved;
    if (resolve_input_path(input, &resolved) != 0) {
        fs_tell(reporter, FsEvent::cannot_resolve, input, errno);
        return -1;
    }
    std::string name = last_path_component(resolved);
    if (S_ISDIR(status.st_mode)) {
        // The root has no last component, and an entry named "/" or ""
        // would be refused by every reader.
        if (name.empty()) {
            fs_tell(reporter, FsEvent::root_directory, input);
            return -1;
        }
        int fd = open_long_path(input, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
        const int open_error = errno;
        if (fd >= 0 && fstat(fd, &status) != 0) {
            close(fd);
            fd = -1;
        }
        add_with_identity(list, resolved, input, name + "/", true, status);
        if (fd < 0) {
            fs_tell(reporter, FsEvent::cannot_open_directory, resolved, open_error);
            walk->count_problem();
            return 0;
        }
        walk->walk_root(fd, resolved, input, name, file_identity_of(status));
        close(fd);
        return 0;
    }
    if (S_ISREG(status.st_mode)) {
        add_with_identity(list, resolved, input, name, false, status);
        return 0;
    }
    fs_tell(reporter, FsEvent::not_file_or_directory, input);
    return -1;
}

// What the final pass finds of a file item: 0 when it may stay (its size
// then taken), ARCHIVE_ITSELF when it is the archive being written, or the
// errno value that makes it unreadable. Tells nothing: the items are
// looked at on every thread, and told in order afterwards.
constexpr int ARCHIVE_ITSELF = -1;

int final_check(InputItem* item, const char* exclusion_path, const FileIdentity* archive)
{
    if ((exclusion_path != nullptr && item->source_path == exclusion_path) ||
        (archive != nullptr && item->identity == *archive))
        return ARCHIVE_ITSELF;
    if (item->opened != InputItem::NOT_OPENED)
        return item->opened;  // the walk took the status from the open file
    int fd = -1;
    struct stat status;
    if (int error = open_regular_file(item->read_path.c_str(), O_RDONLY, &fd, &status, false); error != 0)
        return error;
    close(fd);
    // The walk leaves the status of a file its listing called regular to
    // this pass: the open file's is the one that counts.
    item->mode = static_cast<uint32_t>(status.st_mode & 07777);
    item->mtime = static_cast<int64_t>(status.st_mtime);
    item->identity = file_identity_of(status);
    if (archive != nullptr && item->identity == *archive)
        return ARCHIVE_ITSELF;
    item->size = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
    return 0;
}

// Items looked at by one thread at a time in the final pass.
constexpr std::size_t CHECKS_PER_TASK = 64;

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

namespace {

// Lists shorter than this are sorted on one thread; longer ones in pieces
// of at least this many, one per thread, merged pairwise.
constexpr std::size_t SORT_PIECE = 1024;

}  // namespace

// An item is large: its place is found by sorting indices, then it is
// moved once. The pieces are consecutive and each merge takes from the
// earlier one on a tie, so the result is the one stable sort.
void sort_by_stored_path(std::vector<InputItem>* items)
{
    const std::size_t n = items->size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    auto less = [items](std::size_t a, std::size_t b) {
        return compare_by_stored_path((*items)[a], (*items)[b]) < 0;
    };
    auto at = [](std::vector<std::size_t>& v, std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
    const std::size_t pieces =
        std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(thread_count()), n / SORT_PIECE));
    std::vector<std::size_t> bounds(pieces + 1);
    for (std::size_t p = 0; p <= pieces; ++p)
        bounds[p] = n * p / pieces;
    parallel_for(pieces, [&](uint64_t p) {
        std::stable_sort(at(order, bounds[p]), at(order, bounds[p + 1]), less);
    });
    std::vector<std::size_t> merged(n);
    for (std::size_t width = 1; width < pieces; width *= 2) {
        const std::size_t pairs = (pieces + 2 * width - 1) / (2 * width);
        parallel_for(pairs, [&](uint64_t k) {
            const std::size_t first = bounds[k * 2 * width];
            const std::size_t middle = bounds[std::min(pieces, k * 2 * width + width)];
            const std::size_t last = bounds[std::min(pieces, k * 2 * width + 2 * width)];
            std::merge(at(order, first), at(order, middle), at(order, middle), at(order, last), at(merged, first),
                       less);
        });
        order.swap(merged);
    }
    std::vector<InputItem> sorted;
    sorted.reserve(n);
    for (std::size_t i : order)
        sorted.push_back(std::move((*items)[i]));
    items->swap(sorted);
}

int collect_inputs(const char* const* inputs, std::size_t input_count, const char* exclusion_path,
                   const char* exclusion_label, InputList* list, std::size_t* dropped,
                   const FsReporter& reporter)
{
    *dropped = 0;
    // The archive's identity is taken before anything is walked: only a file
    // that exists now can turn up in the walk.
    FileIdentity archive_identity;
    bool archive_exists = exclusion_path != nullptr &&
                          read_file_identity(exclusion_path, &archive_identity);

    DirectoryWalk walk(list, reporter);
    for (std::size_t i = 0; i < input_count; ++i) {
        if (collect_one(inputs[i], list, &walk, reporter) != 0)
            return -1;
    }
    walk.finish();
    *dropped = walk.problems();

    sort_by_stored_path(&list->items);

    // The final pass: every file the walk did not open is opened once, on
    // every thread, then the ones that cannot stay are dropped in order,
    // each with its event.
    const FileIdentity* archive = archive_exists ? &archive_identity : nullptr;
    std::vector<InputItem>& items = list->items;
    std::vector<int> verdicts(items.size(), 0);
    parallel_for((items.size() + CHECKS_PER_TASK - 1) / CHECKS_PER_TASK, [&](uint64_t task) {
        const std::size_t end = std::min(items.size(), static_cast<std::size_t>(task + 1) * CHECKS_PER_TASK);
        for (std::size_t i = static_cast<std::size_t>(task) * CHECKS_PER_TASK; i < end; ++i)
            if (!items[i].is_dir)
                verdicts[i] = final_check(&items[i], exclusion_path, archive);
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (verdicts[i] == ARCHIVE_ITSELF) {
            FsReport report{FsEvent::archive_itself};
            report.path = items[i].source_path;
            report.detail = exclusion_label;
            fs_tell(reporter, report);
        } else if (verdicts[i] != 0) {
            fs_tell(reporter, FsEvent::unreadable, items[i].source_path, verdicts[i]);
        } else {
            if (kept != i)
                items[kept] = std::move(items[i]);
            ++kept;
            continue;
        }
        ++*dropped;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
    return 0;
}
