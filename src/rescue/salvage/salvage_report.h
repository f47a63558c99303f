// What the salvage walk tells the command line, one event per report line.
// The walk prints nothing: it tells each entry's outcome, in file order as
// each entry is decided, to the reporter the verb passed in, which writes
// the line (the verb's salvage_messages.h holds the lines' text). Events
// are told from the walk's own thread, never from a pool thread, so their
// order is the same for every thread count.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

enum class SalvageEvent : uint8_t {
    recovered,       // path: the stored path; corrected_bytes: the bytes of the
                     // entry (header and stored data) that differ from the ones read
    lost,            // path: the stored path; reason: why it was not written
    partial,         // path: the partial file written below --partial DIR;
                     // lost: the first and last byte of each range of its
                     // content not proven, in order (empty when every byte was)
    partial_failed,  // reason: the sentence saying why a partial file could
                     // not be written (the walk goes on)
};

struct SalvageReport {
    SalvageEvent event;
    std::string_view path{};
    uint64_t corrected_bytes = 0;
    const char* reason = "";
    const std::vector<std::pair<uint64_t, uint64_t>>* lost = nullptr;
    // The entry belongs to the part of the archive written since its record
    // was made (recovered and lost only).
    bool since = false;
};

// The verb's side: tell receives every event; a null tell hears nothing.
struct SalvageReporter {
    void* context = nullptr;
    void (*tell)(void* context, const SalvageReport& report) = nullptr;
};

inline void salvage_tell(const SalvageReporter& reporter, const SalvageReport& report)
{
    if (reporter.tell != nullptr)
        reporter.tell(reporter.context, report);
}
