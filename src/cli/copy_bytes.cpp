/*
 * Each round asks for at most 65536 bytes and counts down what was really read, so a short read
 * leads to another round. A count of 0 succeeds untouched.
 */
#include "cli/copy_bytes.h"

#include <algorithm>
#include <vector>

int copy_bytes(std::FILE* source, std::FILE* destination, uint64_t count)
{
    constexpr std::size_t CHUNK = 65536;
    std::vector<unsigned char> buffer(CHUNK);
    while (count > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(count, CHUNK));
        std::size_t got = std::fread(buffer.data(), 1, want, source);
        if (got == 0)
            return -1;
        if (std::fwrite(buffer.data(), 1, got, destination) != got)
            return -1;
        count -= got;
    }
    return 0;
}
