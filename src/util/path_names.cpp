/*
 * Both functions split at the last '/', so "a/b" gives "a" and "b", while "a/" gives "a" and an
 * empty name.
 */
#include "util/path_names.h"

std::string parent_directory(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string last_path_component(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
