// The option scan: turns the argument vector into the per-run records, or
// decides the run's exit status when the command line is not runnable.
#pragma once

#include <cstdio>
#include <vector>

#include "archive/entry_filter.h"
#include "cli/settings.h"

struct CommandLine {
    RunMode mode = RunMode::none;
    EncodeSettings settings;          // bch_t derived from bch_level after the scan
    int bch_level = 4;                // 0..7, only meaningful while parsing
    OverwritePolicy policy = OverwritePolicy::ask;
    EntryFilter filter;               // date fields only; selectors are set at dispatch
    std::vector<const char*> positionals;  // point into argv, command-line order
    // The last -e / -r that took a value without a digit (read as level 0),
    // named in the usage error of a line left without positionals.
    const char* swallowed_option = nullptr;
    const char* swallowed_value = nullptr;
};

// Returned by parse_command_line when the command line is runnable.
constexpr int PARSE_RUN = -1;

// Scans argv[1..argc-1] left to right, validating each option value as it is
// read, then applies the checks that need the whole line (a mode and a
// positional present, positional counts of -c and -a) and derives bch_t.
// Returns PARSE_RUN with *line filled, or the exit status to end with (0 after
// help, 1 on a usage error) after printing help to `out` or the diagnostics and
// usage to `err`. program_name must be set already.
int parse_command_line(int argc, char* const* argv, CommandLine* line, std::FILE* out,
                       std::FILE* err);

// The filter a reading mode receives: the parsed date fields, and as selectors
// the positionals after the destination (-d) or after the archive (-t, -l,
// -i, -tr). Empty selectors for the other modes.
EntryFilter mode_filter(const CommandLine& line);

// Runs the mode of a line that parse_command_line accepted; returns the mode's
// exit status unchanged.
int dispatch_mode(const CommandLine& line);

// Value readers, exposed for tests. Each returns false when the text is not
// acceptable for that option.
// Levels read like strtol (leading space, sign, digits up to the first
// non-digit, none = 0) and compared unsigned against max_level.
bool parse_level(const char* text, unsigned long max_level, int* level);
// The whole text a decimal number (leading space and sign tolerated), 1970..9999.
bool parse_year(const char* text, int* year);
// A catalogue id in hex ("0x3a", "003a") or decimal ("58"), at most 0xFFFF.
bool parse_poly_id(const char* text, unsigned* id);
