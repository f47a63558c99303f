// Which stored paths a reader accepts. Extraction joins a stored path to its
// destination directory, so a path must never climb out of it.
#include "archive/format.h"

bool stored_path_is_safe(std::string_view path)
{
    if (!path.empty() && path.front() == '/')
        return false;
    // A zero byte would end the name early at the system interface, so the
    // file system would see a different path from the one checked here.
    if (path.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}
