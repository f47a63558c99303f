/*
 * Formats a byte count by repeated division by 1024, so 1536 reads 1.5 KiB.
 */
#include "util/format_size.h"

#include <cstdio>

std::string format_size(uint64_t bytes)
{
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
        return text;
    }
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double x = static_cast<double>(bytes);
    int unit = -1;
    // The unit is chosen before rounding, so 1048575 bytes read 1024.0 KiB.
    do {
        x /= 1024.0;
        // Stops at TiB, the last unit, so 2^50 bytes read 1024.0 TiB.
        ++unit;
    } while (x >= 1024.0 && unit < 3);
    std::snprintf(text, sizeof text, "%.1f %s", x, units[unit]);
    return text;
}
