/*
 * Turns salvage events into lines of text on a stream the caller picks. The reporter pairs that
 * stream with one callback, which switches on the event and hands the report to a line printer.
 * Those printers share the code for the path at the front and for the flags and newline at the
 * end. A partial file that could not be written goes to the verbs' common error printer instead.
 * Nothing is kept between events, so lines come out in the order of the calls.
 */
#include "rescue/verbs/salvage_messages.h"

#include <string>

#include "rescue/verbs/verb_args.h"
#include "util/printable.h"

namespace {

bool is_control(unsigned char c)
{
    // Taking unsigned char matters: bytes from 0x80 up, as in UTF-8 names, would be negative as
    // signed char and pass the first test.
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
    // Tests the raw path, because the printed form has its control bytes already turned into
    // ordinary characters.
    if (has_control_bytes(path))
        std::fputs("; path holds control bytes", stream);
    std::fputc('\n', stream);
}

void print_recovered(std::FILE* stream, const SalvageReport& report)
{
    print_path(stream, report.path);
    if (report.corrected_bytes == 0)
        std::fputs(" recovered", stream);
    else
        std::fprintf(stream, " recovered (%llu bytes corrected)",
                     static_cast<unsigned long long>(report.corrected_bytes));
    end_line(stream, report.path, report.since);
}

void print_lost(std::FILE* stream, const SalvageReport& report)
{
    print_path(stream, report.path);
    std::fprintf(stream, " lost: %s", report.reason);
    end_line(stream, report.path, report.since);
}

void print_partial(std::FILE* stream, const SalvageReport& report)
{
    print_path(stream, report.path);
    std::fputs(": lost bytes", stream);
    // A null list and an empty one both print "none". Pairs (0, 512) and (1024, 1536) print as "
    // 0-512, 1024-1536", since the comma goes before each pair but the first.
    if (report.lost == nullptr || report.lost->empty())
        std::fputs(" none", stream);
    if (report.lost != nullptr)
        for (std::size_t i = 0; i < report.lost->size(); ++i)
            std::fprintf(stream, "%s %llu-%llu", i == 0 ? "" : ",",
                         static_cast<unsigned long long>((*report.lost)[i].first),
                         static_cast<unsigned long long>((*report.lost)[i].second));
    end_line(stream, report.path, false);
}

void tell(void* context, const SalvageReport& report)
{
    std::FILE* stream = static_cast<std::FILE*>(context);
    switch (report.event) {
    case SalvageEvent::recovered: print_recovered(stream, report); return;
    case SalvageEvent::lost: print_lost(stream, report); return;
    case SalvageEvent::partial: print_partial(stream, report); return;
    case SalvageEvent::partial_failed:
        // The stream may be buffered, so without the flush this message could show up ahead of
        // lines told earlier.
        std::fflush(stream);
        // The status is dropped here: the callback returns nothing, so this only prints.
        fail(report.reason, 0);
        return;
    }
}

}  // namespace

bool has_control_bytes(std::string_view path)
{
    for (unsigned char c : path)
        if (is_control(c))
            return true;
    return false;
}

SalvageReporter salvage_reporter(std::FILE* stream)
{
    // tell casts the context back to FILE*, so the two must stay paired, and the stream must stay
    // open while the reporter is in use.
    return SalvageReporter{stream, tell};
}
