// Progress of a long run, on a terminal only.
//
// When standard error is a terminal, a run that lasts longer than a short
// delay (2 s) shows one line on it, redrawn in place with "\r" a few times a
// second:
//
//     "  1.5 GiB / 8.0 GiB (18%)  95.3 MiB/s  ETA 1:14  photos/a.jpg"
//
// bytes done of the total, the mean rate, the estimated time left and the
// current file, its control bytes escaped. When standard error is not a
// terminal nothing is drawn, ever, and nothing else changes.
//
// Guarantees, so that every other line reads exactly as without it:
// - While a run is shown, stdout (when it is a terminal) and stderr are
//   routed through this module: every write to either first erases the line
//   ("\r", spaces over it, "\r"). Code that prints needs no change.
// - The line is drawn only when the terminal's cursor stands at the start of
//   a line, as far as the program's own output says: a question printed
//   without a line end (the overwrite question) holds the line off until the
//   program prints a line end again, so it is never redrawn while an answer
//   is awaited.
// - The line never exceeds the terminal's width (it would wrap and could not
//   be erased): the file name is shortened from the left.
// - Drawing is done by one background thread; progress_add() may be called
//   from any thread. progress_end() (or the exit of the process) erases the
//   line and gives the streams back unchanged.
//
// One run at a time per process: progress_begin() while a run is active only
// restarts its counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/progress_reporter.h"

struct ProgressTiming {
    std::chrono::milliseconds delay{2000};     // nothing is shown before this
    std::chrono::milliseconds interval{250};   // between two redraws
};

// Called once at the start of the program, before anything is printed: when
// stderr is a terminal, routes stdout (when it is a terminal too) and stderr
// through this module, so that it knows from the first byte whether the
// cursor stands at the start of a line. Does nothing otherwise.
void progress_init();
// Starts a run of `total` bytes (0: unknown, no share or time left is shown).
// Calls progress_init() when it has not been called.
void progress_begin(uint64_t total, ProgressTiming timing = {});
// The file being worked on (shown as given, control bytes escaped).
void progress_file(std::string_view name);
// Adds to the bytes done; thread-safe.
void progress_add(uint64_t bytes);
// Sets the bytes done; thread-safe.
void progress_set(uint64_t done);
// The bytes done so far.
uint64_t progress_done();
// Raises the bytes done to at least `done` (pieces finished out of order
// move it forward only); thread-safe.
void progress_reach(uint64_t done);
// While fd >= 0, the bytes done are at least base + fd's file offset, read at
// every redraw: a file read front to back by code that knows nothing of the
// line shows its progress. The caller stops following (fd -1) before it
// closes fd.
void progress_follow(int fd, uint64_t base);
// Sets the bytes done to the share part/whole of the total; thread-safe.
void progress_fraction(uint64_t part, uint64_t whole);
// Starts a new pass of the active run over `total` bytes of `name` (a file
// read again, or another file): bytes done and the clock start again from
// zero, the line stays. Nothing when no run is active.
void progress_pass(uint64_t total, std::string_view name);
// Ends the run: erases the line, restores stdout and stderr.
void progress_end();
// True when a run can be shown at all (stderr is a terminal); callers may
// skip work that only feeds the line (such as adding up sizes) otherwise.
bool progress_enabled();
// The hooks that feed this line (progress_pass, _set, _reach, _fraction;
// the context unused), for a library that takes a ProgressReporter: what
// it tells goes to the run active at the time, and is dropped when none is.
ProgressReporter progress_reporter();

// Begins a run for a scope and ends it on every path out.
struct ProgressRun {
    explicit ProgressRun(uint64_t total, ProgressTiming timing = {}) { progress_begin(total, timing); }
    ~ProgressRun() { progress_end(); }
    ProgressRun(const ProgressRun&) = delete;
    ProgressRun& operator=(const ProgressRun&) = delete;
};

// The pieces of the line, pure functions (sizes are written by format_size).
// Seconds as "m:ss" or "h:mm:ss".
std::string progress_duration(uint64_t seconds);
// A name made safe to print: bytes below 0x20, 0x7f, C1 controls (U+0080 to
// U+009F) and bytes that are not valid UTF-8 become a backslash and three
// octal digits, as printed paths do (util/printable.h); the rest of valid
// UTF-8 text is kept as it is.
std::string progress_escape(std::string_view name);
// The line for `done` of `total` bytes after `seconds`, with `file`, in at
// most `width` - 1 columns (a character outside ASCII counts as two).
std::string progress_line(uint64_t done, uint64_t total, double seconds, std::string_view file, int width);
