#include "fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

void silence_program_output()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    std::FILE* null_stream = std::fopen("/dev/null", "w");
    if (null_stream == nullptr)
        std::abort();
    stdout = null_stream;
    stderr = null_stream;
}

std::string bytes_as_file(const uint8_t* data, std::size_t size)
{
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("ulvar-fuzz", 0);
        if (fd < 0)
            std::abort();
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
}
