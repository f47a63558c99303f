// Command-line reading shared by protect, verify and repair: options with a
// value ("-p 7" or "-p7") in any order before or after the one ARCHIVE, "--"
// ending the options. Errors are usage errors (status 1), reported with one
// message and the usage text on standard error.
#pragma once

#include <string>

#include "util/file_lock.h"

struct VerbArgs {
    std::string archive;
    std::string values[128];  // by option letter
    bool given[128] = {};

    bool has(char letter) const { return given[static_cast<unsigned char>(letter)]; }
    const std::string& value(char letter) const { return values[static_cast<unsigned char>(letter)]; }
};

// Every verb reads and writes its archive, record and output in place, at
// any offset: '-' (a standard stream) is refused as a usage error, with
// this text.
inline constexpr const char* STANDARD_STREAM_REFUSAL =
    "'-' is not a file: the archive, the record and the output must be files";

// allowed: the option letters this verb takes (each takes a value). Returns
// false after printing the message and the usage.
bool parse_verb_args(int argc, char** argv, const char* allowed, VerbArgs* args);

// Prints "ulvar-rescue: <message>" and the usage to standard error; returns 1.
int usage_error(const std::string& message);

// Prints "ulvar-rescue: <problem>" to standard error; returns status.
int fail(const std::string& problem, int status);

// Refuses, with status 2 and a message, a path that exists and is not a
// regular file. 0 when the path is fine (or does not exist).
int refuse_special_file(const std::string& path);

// Takes the verb's lock on the archive for the rest of the run (see
// archive/archive_lock.h), printing the one waiting line and what was done
// with an interrupted append. A lock that cannot be taken is passed over:
// the verb then reports the archive as it would without locks.
void lock_for_verb(const std::string& archive, LockKind kind, bool recover, FileLock* lock);

// "12.3%" of part in whole.
std::string percent_of(unsigned long long part, unsigned long long whole);
