// Exact-length stream copy through a 64 KiB buffer.
#pragma once

#include <cstdint>
#include <cstdio>

// Copies exactly count bytes from the source's position to the destination's.
// -1 when the source ends or fails first, or the destination takes fewer
// bytes than it was given.
int copy_bytes(std::FILE* source, std::FILE* destination, uint64_t count);
