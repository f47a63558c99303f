/*
 * Makes paths absolute and reads the device and inode that tell files apart. Both path functions
 * put the working directory before a relative path; absolute_path stops there, while
 * resolve_input_path splits the result and rebuilds it from the components that remain. Neither
 * looks the path up on disk, which only read_file_identity does.
 */
#include "fs/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>


namespace {

// The working directory, however long; false with errno set when it cannot
// be read.
bool working_directory(std::string* cwd)
{
    std::vector<char> buffer(4096);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) {
            *cwd = buffer.data();
            return true;
        }
        // ERANGE alone means the buffer is too small, so it doubles, 4096 to 8192 and on; any
        // other errno is left for the caller.
        if (errno != ERANGE)
            return false;
        buffer.resize(buffer.size() * 2);
    }
}

// Joins cwd and a relative path with exactly one '/' between them (the root
// directory already ends in one).
std::string join_to(const std::string& cwd, const char* path)
{
    std::string joined = cwd;
    if (joined.empty() || joined.back() != '/')
        joined += '/';
    joined += path;
    return joined;
}

}  // namespace

std::string absolute_path(const char* path)
{
    if (path[0] == '/')
        return path;
    std::string cwd;
    // The failure is not signalled: the path comes back still relative.
    if (!working_directory(&cwd))
        return path;
    return join_to(cwd, path);
}

int resolve_input_path(const char* path, std::string* resolved)
{
    std::string full;
    if (path[0] == '/') {
        full = path;
    } else {
        std::string cwd;
        if (!working_directory(&cwd))
            return -1;
        full = join_to(cwd, path);
    }

    std::vector<std::string> components;
    std::size_t start = 0;
    // "/a/../b/" splits into "", "a", "..", "b", "": a is pushed, then popped, and b alone gives
    // "/b".
    while (start <= full.size()) {
        std::size_t end = full.find('/', start);
        if (end == std::string::npos)
            end = full.size();
        std::string component = full.substr(start, end - start);
        if (component == "..") {
            if (!components.empty())
                components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(std::move(component));
        }
        // After the last component end is full.size(), so start passes it and the loop ends.
        start = end + 1;
    }

    std::string result;
    for (const auto& component : components) {
        result += '/';
        result += component;
    }
    if (result.empty())
        result = "/";
    *resolved = std::move(result);
    return 0;
}

FileIdentity file_identity_of(const struct stat& status)
{
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

bool read_file_identity(const char* path, FileIdentity* identity)
{
    struct stat status;
    // On failure *identity keeps its old value.
    if (stat(path, &status) != 0)
        return false;
    *identity = file_identity_of(status);
    return true;
}

