/*
 * Reads a verb's command line and gives the verbs their common messages, file checks and locking.
 * A verb parses first, then refuses special files, then takes the lock, and only then opens the
 * archive. Parsing fills tables indexed by option letter, which the verb queries afterwards. The
 * error helpers print and hand back a status, so a caller can report and return in one statement.
 */
#include "rescue/verbs/verb_args.h"

#include <cstdio>
#include <cstring>

#include "archive/archive_lock.h"
#include "rescue/verbs/rescue_main.h"
#include "util/alloc.h"
#include "util/printable.h"
#include "util/rescue_file.h"

int usage_error(const std::string& message)
{
    fail(message, 1);
    print_rescue_usage(stderr);
    return 1;
}

// Prints the text as given, without escaping, so a path must be made printable before it is put
// in.
int fail(const std::string& problem, int status)
{
    std::fprintf(stderr, "%s: %s\n", program_name, problem.c_str());
    return status;
}

// Expects argv[0] to hold the verb and args to be fresh, since flags are set here but not cleared.
// When an option is repeated, the last value wins.
bool parse_verb_args(int argc, char** argv, const char* allowed, VerbArgs* args)
{
    const std::string verb = argv[0];
    bool options_done = false;
    bool have_archive = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!options_done && std::strcmp(arg, "--") == 0) {
            options_done = true;
            continue;
        }
        // A lone "-" is not an option; it falls through as the archive name and is refused after
        // the loop.
        if (!options_done && arg[0] == '-' && arg[1] != '\0') {
            const char letter = arg[1];
            // The bound of 128 keeps the letter inside the tables of VerbArgs.
            if (static_cast<unsigned char>(letter) >= 128 || std::strchr(allowed, letter) == nullptr) {
                usage_error(verb + ": unknown option '" + printable(arg) + "'");
                return false;
            }
            const char* value = arg[2] != '\0' ? arg + 2 : nullptr;
            if (value == nullptr) {
                if (i + 1 >= argc) {
                    usage_error(verb + ": option '-" + std::string(1, letter) + "' needs a value");
                    return false;
                }
                // The next argument is taken whatever it looks like: "-p -o x" gives p the value
                // "-o" and makes x the archive.
                value = argv[++i];
            }
            args->values[static_cast<int>(letter)] = value;
            args->given[static_cast<int>(letter)] = true;
            continue;
        }
        if (have_archive) {
            usage_error(verb + ": one archive only ('" + printable(arg) + "' is one too many)");
            return false;
        }
        args->archive = arg;
        have_archive = true;
    }
    if (!have_archive) {
        usage_error(verb + ": no archive given");
        return false;
    }
    // Checked after the loop, so "-" is refused even when it follows "--".
    if (args->archive == "-") {
        usage_error(verb + ": " + STANDARD_STREAM_REFUSAL);
        return false;
    }
    for (int letter = 0; letter < 128; ++letter) {
        if (args->given[letter] && args->values[letter] == "-") {
            usage_error(verb + ": " + STANDARD_STREAM_REFUSAL);
            return false;
        }
    }
    return true;
}

int refuse_special_file(const std::string& path)
{
    if (!exists_but_not_regular(path.c_str()))
        return 0;
    std::fprintf(stderr, "%s: %s is not a regular file\n", program_name, printable(path).c_str());
    return 2;
}

void lock_for_verb(const std::string& archive, LockKind kind, bool recover, FileLock* lock)
{
    ArchiveLockOutcome outcome;
    (void)lock_archive(
        archive.c_str(), kind, recover, lock,
        [&] { std::fprintf(stderr, LOCK_WAIT_MESSAGE, program_name, printable(archive).c_str()); },
        &outcome);
    // Stays silent unless the locking step also dealt with an interrupted append.
    if (outcome.recovery != Recovery::none)
        std::fprintf(stderr, "%s: %s\n", program_name,
                     recovery_message(outcome.recovery, outcome.error, archive.c_str()).c_str());
}

std::string percent_of(unsigned long long part, unsigned long long whole)
{
    char text[32];
    // A whole of 0 gives "0.0%" instead of a division by zero; 1 of 8 gives "12.5%".
    std::snprintf(text, sizeof text, "%.1f%%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}
