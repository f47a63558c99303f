/*
 * Formats salvage outcomes as lines of text on a stream the caller passes in. Each report function
 * writes the path in printable form, then its verdict, and leaves the notes and the newline to one
 * shared ending, so a line is complete only once that has run.
 */
#include "rescue/salvage/salvage_report.h"

#include "util/printable.h"

namespace {

// Takes an unsigned char so that bytes from 0x80 up, as in UTF-8 names, do not turn negative and
// pass for control bytes.
bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

void print_path(std::FILE* stream, std::string_view path)
{
    const std::string text = printable(path);
    std::fwrite(text.data(), 1, text.size(), stream);
}

void end_line(std::FILE* stream, std::string_view path, bool since)
{
    if (since)
        std::fputs("; written since the record was made", stream);
    // Judges the path as passed in, not the printable text made from it.
    if (has_control_bytes(path))
        std::fputs("; path holds control bytes", stream);
    std::fputc('\n', stream);
}

}  // namespace

bool has_control_bytes(std::string_view path)
{
    for (unsigned char c : path)
        if (is_control(c))
            return true;
    return false;
}

void report_recovered(std::FILE* stream, std::string_view path, uint64_t corrected_bytes, bool since)
{
    print_path(stream, path);
    if (corrected_bytes == 0)
        std::fputs(" recovered", stream);
    else
        std::fprintf(stream, " recovered (%llu bytes corrected)",
                     static_cast<unsigned long long>(corrected_bytes));
    end_line(stream, path, since);
}

void report_lost(std::FILE* stream, std::string_view path, const char* reason, bool since)
{
    print_path(stream, path);
    std::fprintf(stream, " lost: %s", reason);
    end_line(stream, path, since);
}

void report_partial(std::FILE* stream, std::string_view partial_path,
                    const std::vector<std::pair<uint64_t, uint64_t>>& lost)
{
    print_path(stream, partial_path);
    std::fputs(": lost bytes", stream);
    if (lost.empty())
        std::fputs(" none", stream);
    // Both ends are inclusive: {0, 511} and {1024, 1535} print as " 0-511, 1024-1535".
    for (std::size_t i = 0; i < lost.size(); ++i)
        std::fprintf(stream, "%s %llu-%llu", i == 0 ? "" : ",", static_cast<unsigned long long>(lost[i].first),
                     static_cast<unsigned long long>(lost[i].second));
    end_line(stream, partial_path, false);
}
