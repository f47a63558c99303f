// How a library tells how far a long run has come without knowing who shows
// it, or whether anyone does: a plain set of hooks its caller fills in
// (util/progress.h makes the set that feeds the terminal's progress line).
//
// Contract:
// - Every hook may be null, and is then not told; a default-made reporter
//   is silent. context is handed back to each hook unchanged.
// - A library may call the hooks from any of its threads: they must be
//   thread-safe, and must not call back into the library.
// - What a reporter is told never changes what the library reads, writes or
//   returns.
#pragma once

#include <cstdint>
#include <string_view>

struct ProgressReporter {
    void* context = nullptr;
    // A new pass over `total` bytes of `name`: the bytes done start again
    // from zero.
    void (*pass)(void* context, uint64_t total, std::string_view name) = nullptr;
    // The bytes done of the pass (it may move back).
    void (*set)(void* context, uint64_t done) = nullptr;
    // The bytes done are at least `done` (pieces finished out of order move
    // it forward only).
    void (*reach)(void* context, uint64_t done) = nullptr;
    // The bytes done are the share part/whole of the pass's total.
    void (*fraction)(void* context, uint64_t part, uint64_t whole) = nullptr;
};

inline void report_pass(const ProgressReporter& reporter, uint64_t total, std::string_view name)
{
    if (reporter.pass != nullptr)
        reporter.pass(reporter.context, total, name);
}

inline void report_set(const ProgressReporter& reporter, uint64_t done)
{
    if (reporter.set != nullptr)
        reporter.set(reporter.context, done);
}

inline void report_reach(const ProgressReporter& reporter, uint64_t done)
{
    if (reporter.reach != nullptr)
        reporter.reach(reporter.context, done);
}

inline void report_fraction(const ProgressReporter& reporter, uint64_t part, uint64_t whole)
{
    if (reporter.fraction != nullptr)
        reporter.fraction(reporter.context, part, whole);
}
