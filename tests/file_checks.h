// Checks on what a run left behind in the file system: temporary outputs
// that were not cleaned up, and the mode of a path itself (not of what a
// link there points to).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Whether name is one of our temporary outputs: ".<target name>.tmp-"
// and six letters or digits.
inline bool is_temp_name(const std::string& name)
{
    const std::size_t infix = name.size() >= 12 ? name.size() - 11 : std::string::npos;
    if (infix == std::string::npos || name[0] != '.' || name.compare(infix, 5, ".tmp-") != 0)
        return false;
    for (std::size_t i = infix + 5; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// Names in dir that look like our temporary outputs.
inline std::vector<std::string> temp_files_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (is_temp_name(name))
            names.push_back(name);
    }
    return names;
}

inline mode_t permission_bits(const std::string& path)
{
    struct stat status;
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

inline mode_t kind_of(const std::string& path)
{
    struct stat status;
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & S_IFMT;
}
