// The views read entry headers and seek over stored data: the time per run
// must follow the number of entries and stay flat as the data per entry grows
// from nothing to a gibibyte. The archives leave their data as holes, so even
// the largest ones take a few hundred kilobytes of disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "archive/format.h"
#include "cli/tree.h"
#include "cli/views.h"

namespace {

std::string scratch_dir()
{
    static std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/ulvar-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return pattern;
    }();
    return dir;
}

// An archive of `entries` files of `data_bytes` stored bytes each, the data
// left as holes. Built once per shape and removed at exit.
const std::string& sparse_archive(int64_t entries, int64_t data_bytes)
{
    static std::map<std::pair<int64_t, int64_t>, std::string> built;
    auto [slot, fresh] = built.try_emplace({entries, data_bytes});
    if (!fresh)
        return slot->second;
    slot->second = scratch_dir() + "/a" + std::to_string(entries) + "_" + std::to_string(data_bytes) + ".ulvr";
    std::FILE* out = std::fopen(slot->second.c_str(), "wb");
    if (out == nullptr || !write_archive_header(out, static_cast<uint32_t>(entries)))
        std::abort();
    EntryRecord record;
    record.level = 6;
    record.rs_level = 2;
    record.mode = 0644;
    record.mtime = 1714998667;
    for (int64_t i = 0; i < entries; ++i) {
        record.path = "data/dir" + std::to_string(i % 37) + "/file" + std::to_string(i);
        record.orig_size = static_cast<uint64_t>(data_bytes);
        record.stored_size = static_cast<uint64_t>(data_bytes);
        if (write_entry_header(out, record) != 0 || fseeko(out, static_cast<off_t>(data_bytes), SEEK_CUR) != 0)
            std::abort();
    }
    if (!write_end_marker(out) || std::fclose(out) != 0)
        std::abort();
    static const bool cleanup_registered = [] {
        return std::atexit([] {
            for (const auto& [shape, path] : built)
                unlink(path.c_str());
            rmdir(scratch_dir().c_str());
        }) == 0;
    }();
    (void)cleanup_registered;
    return slot->second;
}

// Standard output goes to /dev/null while a view runs, so that the terminal
// does not take part in the measurement; the reporter gets it back after.
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_ = -1;
};

template <int (*View)(const char*, const EntryFilter&)>
void BM_View(benchmark::State& state)
{
    const std::string& archive = sparse_archive(state.range(0), state.range(1));
    const EntryFilter filter;
    QuietStdout quiet;
    for (auto _ : state) {
        if (View(archive.c_str(), filter) != 0)
            state.SkipWithError("view failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    struct stat status {};
    stat(archive.c_str(), &status);
    state.counters["apparent_GiB"] = static_cast<double>(status.st_size) / (1024.0 * 1024 * 1024);
    state.counters["disk_KiB"] = static_cast<double>(status.st_blocks) * 512 / 1024;
}

void view_shapes(benchmark::internal::Benchmark* bench)
{
    for (int64_t entries : {1000, 10000})
        for (int64_t data : {int64_t{0}, int64_t{1} << 20, int64_t{1} << 30})
            bench->Args({entries, data});
    bench->ArgNames({"entries", "data_bytes"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_View<list_archive>)->Apply(view_shapes);
BENCHMARK(BM_View<inspect_archive>)->Apply(view_shapes);
BENCHMARK(BM_View<print_archive_tree>)->Apply(view_shapes);

// One directory holding many files: the child lookup must not turn the
// tree's building quadratic.
void BM_TreeFlatDirectory(benchmark::State& state)
{
    const int64_t files = state.range(0);
    for (auto _ : state) {
        TreeNode root;
        for (int64_t i = 0; i < files; ++i)
            tree_add_path(&root, "flat/file" + std::to_string(i), false, 1);
        benchmark::DoNotOptimize(root.children.size());
    }
    state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_TreeFlatDirectory)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
