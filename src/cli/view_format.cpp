// The text forms the views (and the creation report) print for sizes, times,
// permission bits and the error-correction settings of an entry.
#include <cstdio>
#include <ctime>

#include "cli/views.h"

// Turns raw entry fields into short display strings, each built locally and returned by value, so
// the functions share no state.
static_assert(sizeof(std::time_t) >= sizeof(int64_t), "mtime needs a 64-bit time_t");

std::string format_mtime_utc(int64_t mtime)
{
    const std::time_t seconds = static_cast<std::time_t>(mtime);
    std::tm calendar{};
    // A year too large for tm_year's int makes gmtime_r return null.
    if (gmtime_r(&seconds, &calendar) == nullptr)
        return "-";
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &calendar) == 0)
        return "-";
    return text;
}

std::string format_permissions(bool is_dir, uint32_t mode)
{
    std::string text(10, '-');
    if (is_dir)
        text[0] = 'd';
    static const char letters[] = "rwxrwxrwx";
    // Bit 8 fills column 1 and bit 0 column 9: 0640 gives -rw-r-----.
    for (int i = 0; i < 9; ++i)
        if (mode & (1u << (8 - i)))
            text[1 + i] = letters[i];
    // Must follow the loop, since it overwrites the execute column; case preserves the hidden bit:
    // 04755 gives -rwsr-xr-x, 04644 gives -rwSr--r--.
    if (mode & 04000)
        text[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000)
        text[6] = (mode & 010) ? 's' : 'S';
    if (mode & 01000)
        text[9] = (mode & 01) ? 't' : 'T';
    return text;
}

std::string format_ecc(const EntryRecord& record)
{
    char text[16];
    // Polynomial id 0x1b at level 2 prints "BCH 001b r2".
    if (record.flags & ENTRY_FLAG_BCH)
        std::snprintf(text, sizeof text, "BCH %04x r%u", static_cast<unsigned>(record.bch_poly_id),
                      static_cast<unsigned>(record.rs_level));
    else
        std::snprintf(text, sizeof text, "RS r%u", static_cast<unsigned>(record.rs_level));
    return text;
}
