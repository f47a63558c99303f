// The least a durable extraction of a tree can cost on this file system:
// the system calls of publishing every file of SOURCE under DEST, and
// nothing else (no archive read, no decoding). Each file gets the content
// of its source (read before the clock starts), written the way ulvar -d
// publishes it, on THREADS threads each taking one directory at a time:
//
//   rename  a temporary beside the target (open O_EXCL, pwrite, futimens,
//           fchmod, close), one syncfs, the renames, one more syncfs:
//           ulvar's publication with every file in one batch;
//   direct  the target itself (open, pwrite, futimens, fchmod, close), then
//           one syncfs: atomic for no reader, tar -x followed by sync.
//
// Prints "MODE THREADS: WALL s user USER sys SYS sync SYNC" (seconds; sync
// is the time spent in syncfs). DEST must be an empty directory.
//
// Usage: fs_publish_floor_bench SOURCE DEST rename|direct THREADS
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

struct File {
    std::string name;
    std::string content;
    mode_t mode = 0644;
    timespec mtime{};
};

struct Directory {
    std::string path;  // relative to SOURCE
    std::vector<File> files;
    int fd = -1;
};

std::string source_root;
std::map<std::string, Directory> tree;

bool read_content(const char* path, std::string* content)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[65536];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
        content->append(chunk, static_cast<std::size_t>(got));
    close(fd);
    return true;
}

int collect(const char* path, const struct stat* status, int type, FTW*)
{
    std::string relative = path + source_root.size();
    if (type == FTW_D) {
        tree[relative].path = relative;
        return 0;
    }
    if (type != FTW_F || !S_ISREG(status->st_mode))
        return 0;
    const std::size_t slash = relative.rfind('/');
    File file;
    file.name = relative.substr(slash + 1);
    file.mode = status->st_mode & 07777;
    file.mtime = status->st_mtim;
    if (!read_content(path, &file.content))
        return 0;
    tree[relative.substr(0, slash)].files.push_back(std::move(file));
    return 0;
}

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

void fail(const char* what, const std::string& path)
{
    std::fprintf(stderr, "fs_publish_floor_bench: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || (std::strcmp(argv[3], "rename") != 0 && std::strcmp(argv[3], "direct") != 0)) {
        std::fprintf(stderr, "usage: fs_publish_floor_bench SOURCE DEST rename|direct THREADS\n");
        return 2;
    }
    source_root = argv[1];
    const std::string dest = argv[2];
    const bool rename_mode = std::strcmp(argv[3], "rename") == 0;
    const int threads = std::max(1, std::atoi(argv[4]));
    if (nftw(argv[1], collect, 64, FTW_PHYS) != 0)
        fail("cannot walk", source_root);
    std::vector<Directory*> directories;
    for (auto& [path, directory] : tree)
        directories.push_back(&directory);

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    // The directories in tree order (a parent before its children), as
    // extraction makes them.
    for (Directory* directory : directories) {
        const std::string path = dest + directory->path;
        if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
            fail("cannot make", path);
        directory->fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory->fd < 0)
            fail("cannot open", path);
    }
    auto on_threads = [&](auto&& work) {
        std::atomic<std::size_t> next{0};
        auto take = [&] {
            for (std::size_t i; (i = next.fetch_add(1)) < directories.size();)
                work(*directories[i]);
        };
        std::vector<std::thread> pool;
        for (int t = 1; t < threads; ++t)
            pool.emplace_back(take);
        take();
        for (std::thread& thread : pool)
            thread.join();
    };
    auto temp_of = [](const File& file) { return "." + file.name + ".tmp-floor0"; };
    on_threads([&](Directory& directory) {
        for (const File& file : directory.files) {
            const std::string name = rename_mode ? temp_of(file) : file.name;
            const int fd = openat(directory.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                fail("cannot create", directory.path + "/" + name);
            if (!file.content.empty() &&
                pwrite(fd, file.content.data(), file.content.size(), 0) != static_cast<ssize_t>(file.content.size()))
                fail("cannot write", directory.path + "/" + name);
            const timespec times[2] = {file.mtime, file.mtime};
            (void)futimens(fd, times);
            (void)fchmod(fd, file.mode);
            close(fd);
        }
    });
    double sync_time = 0;
    auto sync_all = [&] {
        const auto began = std::chrono::steady_clock::now();
        if (syncfs(directories.front()->fd) != 0)
            fail("cannot sync", dest);
        sync_time += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };
    sync_all();
    if (rename_mode) {
        on_threads([&](Directory& directory) {
            for (const File& file : directory.files) {
                struct stat status;
                (void)fstatat(directory.fd, file.name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
                if (renameat(directory.fd, temp_of(file).c_str(), directory.fd, file.name.c_str()) != 0)
                    fail("cannot rename", directory.path + "/" + file.name);
            }
        });
        sync_all();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf("%s %d: %.3f s user %.2f sys %.2f sync %.3f\n", argv[3], threads, wall,
                seconds(after.ru_utime) - seconds(before.ru_utime), seconds(after.ru_stime) - seconds(before.ru_stime),
                sync_time);
    for (Directory* directory : directories)
        close(directory->fd);
    return 0;
}
