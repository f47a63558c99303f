/*
 * Turns argv into a CommandLine. parse_command_line resets the line, Scanner walks the arguments
 * from left to right and stores each one, and finish checks what needs the whole line and derives
 * the BCH setting. Each step returns PARSE_RUN to go on, or the exit status that ends the parse: 1
 * after an error, 0 after help or version text. A later option replaces an earlier one of its
 * kind. Positionals are kept in order and get their meaning from the mode; mode_filter picks the
 * selectors out of them once parsing is done.
 */
#include "cli/options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bch/bch_catalogue.h"
#include "cli/program.h"
#include "util/alloc.h"

namespace {

bool equals(const char* arg, const char* text)
{
    return std::strcmp(arg, text) == 0;
}

// The text after `prefix` when arg begins with it, else null.
const char* after_prefix(const char* arg, const char* prefix)
{
    std::size_t length = std::strlen(prefix);
    return std::strncmp(arg, prefix, length) == 0 ? arg + length : nullptr;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Compares whole strings, so "-tr" is not taken for "-t", nor "-datestart" for "-d". mode is
// written on a match and otherwise left as it was, uninitialized in the caller.
bool mode_option(const char* arg, RunMode* mode)
{
    static const struct {
        const char* short_form;
        const char* long_form;
        RunMode mode;
    } modes[] = {
        {"-c", "--compress", RunMode::compress}, {"-a", "--append", RunMode::append},
        {"-d", "--decompress", RunMode::decompress}, {"-l", "--list", RunMode::list},
        {"-t", "--test", RunMode::test}, {"-i", "--inspect", RunMode::inspect},
        {"-tr", "--tree", RunMode::tree},
    };
    for (const auto& row : modes) {
        if (equals(arg, row.short_form) || equals(arg, row.long_form)) {
            *mode = row.mode;
            return true;
        }
    }
    return false;
}

bool policy_option(const char* arg, OverwritePolicy* policy)
{
    if (equals(arg, "-y") || equals(arg, "--force"))
        *policy = OverwritePolicy::force;
    else if (equals(arg, "-n") || equals(arg, "--no-clobber"))
        *policy = OverwritePolicy::no_clobber;
    else if (equals(arg, "--ask"))
        *policy = OverwritePolicy::ask;
    else
        return false;
    return true;
}

// Option value forms. `exact` takes the value from the next argument; the
// `prefixed` forms carry it after the '='.
struct ValueOption {
    const char* exact_short;
    const char* exact_long;
    const char* prefixed_short;  // null when the option has no "=" form
    const char* prefixed_long;
};

constexpr ValueOption DATESTART = {"-datestart", "--datestart", "-datestart=", "--datestart="};
constexpr ValueOption DATEEND = {"-dateend", "--dateend", "-dateend=", "--dateend="};
constexpr ValueOption YEAR = {"-year", "--year", "-year=", "--year="};

enum class Match { none, exact, prefixed };

// For an exact match value is left alone, and value_option fetches it from the next argument. For
// a prefixed one it points into arg itself: "-year=2024" gives "2024".
Match match_value_option(const char* arg, const ValueOption& option, const char** value)
{
    if (equals(arg, option.exact_short) || equals(arg, option.exact_long))
        return Match::exact;
    const char* rest = after_prefix(arg, option.prefixed_short);
    if (rest == nullptr)
        rest = after_prefix(arg, option.prefixed_long);
    if (rest == nullptr)
        return Match::none;
    *value = rest;
    return Match::prefixed;
}

bool is_exact_rs_level(const char* arg)
{
    return equals(arg, "-r") || equals(arg, "--rs-level");
}

// "--rs" selects the BCH level here; the long form for the RS level is "--rs-level".
bool is_exact_bch_level(const char* arg)
{
    return equals(arg, "-e") || equals(arg, "--rs") || equals(arg, "--ecc");
}

// The id text of a "poly=" argument (after the first '='), or null.
const char* poly_text(const char* arg)
{
    for (const char* prefix : {"poly=", "-poly=", "--poly="}) {
        if (const char* rest = after_prefix(arg, prefix))
            return rest;
    }
    return nullptr;
}

// The scan proper; the state it carries between arguments.
struct Scanner {
    int argc;
    char* const* argv;
    CommandLine* line;
    std::FILE* out;
    std::FILE* err;
    // Starts past the program's name. next_value moves it as well as scan, which is how an
    // option's value is kept from being read again as an argument.
    int index = 1;

    // Next argument as an option value, whatever it looks like, or null (after
    // printing "<name>: <needs_message>") when there is none.
    const char* next_value(const char* needs_message)
    {
        if (index + 1 >= argc) {
            std::fprintf(err, "%s: %s\n", program_name, needs_message);
            return nullptr;
        }
        // With "-r 3 file" this steps from "-r" to "3", and the loop in scan then goes on to
        // "file". A value that looks like an option is taken too.
        return argv[++index];
    }

    // Serves both ends of the range: is_end is passed to the parser and selects the option's name
    // in the message and the field to set. The field is written after a successful parse, so a bad
    // date leaves it unchanged.
    int date(const char* text, bool is_end)
    {
        int64_t seconds = 0;
        if (!parse_filter_date(text, is_end, &seconds)) {
            std::fprintf(err, "%s: bad %s '%s' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)\n",
                         program_name, is_end ? "-dateend" : "-datestart", text);
            return 1;
        }
        (is_end ? line->filter.date_end : line->filter.date_start) = seconds;
        return PARSE_RUN;
    }

    int year(const char* text)
    {
        if (!parse_year(text, &line->filter.year)) {
            std::fprintf(err, "%s: bad -year '%s' (want a year, e.g. 2024)\n", program_name, text);
            return 1;
        }
        return PARSE_RUN;
    }

    // parse_level writes to the settings directly, but on success alone, so a refused level leaves
    // the earlier one in place.
    int rs_level(const char* text)
    {
        if (!parse_level(text, 4, &line->settings.rs_level)) {
            std::fprintf(err, "%s: RS level must be 0..4\n", program_name);
            return 1;
        }
        return PARSE_RUN;
    }

    // Stores the level as given; finish turns it into settings.bch_t after the last option has
    // been read.
    int bch_level(const char* text)
    {
        if (!parse_level(text, 7, &line->bch_level)) {
            std::fprintf(err, "%s: BCH level must be 0..7\n", program_name);
            return 1;
        }
        return PARSE_RUN;
    }

    int poly(const char* text)
    {
        unsigned id = 0;
        // The lookup runs after a successful parse, which limits the id to 0xFFFF, so the cast
        // loses nothing. Bad syntax and an id missing from the catalogue end in the same message.
        const BchPoly* row = parse_poly_id(text, &id) ? bch_poly_by_id(static_cast<uint16_t>(id)) : nullptr;
        if (row == nullptr) {
            std::fprintf(err, "%s: unknown BCH polynomial '%s' (want an id 0001..0052, hex or decimal)\n",
                         program_name, text);
            return 1;
        }
        line->settings.pinned_poly = row;
        return PARSE_RUN;
    }

    // A value option whose value may come from the next argument: the value
    // handler's status, or 1 when the value is missing.
    template <typename Handler>
    int value_option(Match match, const char* value, const char* needs_message, Handler handler)
    {
        // A prefixed match already has its value; an exact one moves the scan forward to get it.
        if (match == Match::exact) {
            value = next_value(needs_message);
            if (value == nullptr)
                return 1;
        }
        return handler(value);
    }

    // A level value with no digit reads as 0: the argument was most likely
    // meant as a positional, which a usage error then points out.
    void note_swallowed(const char* option, const char* text)
    {
        const char* first = text;
        // Skips the blanks and signs that strtol would skip. "-r notes.txt" is recorded and reads
        // as level 0, while "-r +3" is not recorded. finish mentions the record if no positional
        // is left.
        while (std::isspace(static_cast<unsigned char>(*first)) || *first == '+' || *first == '-')
            ++first;
        if (!is_digit(*first)) {
            line->swallowed_option = option;
            line->swallowed_value = text;
        }
    }

    // One argument; PARSE_RUN to go on, or the exit status.
    int argument(const char* arg)
    {
        RunMode mode;
        OverwritePolicy policy;
        const char* value = nullptr;
        Match match;
        // The order of the tests matters. The options with exact spellings come before the
        // attached forms such as "-r3", and the test for an unknown option comes after all of
        // those, since it accepts anything that starts with a dash and has more behind it.
        if (mode_option(arg, &mode)) {
            line->mode = mode;
        } else if ((match = match_value_option(arg, DATESTART, &value)) != Match::none) {
            return value_option(match, value, "-datestart needs a date (YYYY-MM-DD)",
                                [this](const char* text) { return date(text, false); });
        } else if ((match = match_value_option(arg, DATEEND, &value)) != Match::none) {
            return value_option(match, value, "-dateend needs a date (YYYY-MM-DD)",
                                [this](const char* text) { return date(text, true); });
        } else if ((match = match_value_option(arg, YEAR, &value)) != Match::none) {
            return value_option(match, value, "-year needs a year (YYYY)",
                                [this](const char* text) { return year(text); });
        } else if (policy_option(arg, &policy)) {
            line->policy = policy;
        } else if (arg[0] == '-' && is_digit(arg[1]) && arg[2] == '\0') {
            // The test above admits a single digit, so the level is 0 to 9; "-12" falls through to
            // the unknown options.
            line->settings.level = arg[1] - '0';
        } else if (is_exact_rs_level(arg)) {
            return value_option(Match::exact, nullptr, "-r needs a level 0..4", [this](const char* text) {
                note_swallowed("-r", text);
                return rs_level(text);
            });
        } else if (arg[0] == '-' && arg[1] == 'r' && is_digit(arg[2])) {
            // "-r3" passes "3" and "-r12" passes "12", which the range check refuses. "-rx" does
            // not get here and is reported as unknown.
            return rs_level(arg + 2);
        } else if (is_exact_bch_level(arg)) {
            return value_option(Match::exact, nullptr, "-e needs a level 0..7", [this](const char* text) {
                note_swallowed("-e", text);
                return bch_level(text);
            });
        } else if (arg[0] == '-' && arg[1] == 'e' && arg[2] != '\0') {
            return bch_level(arg + 2);
        } else if ((value = poly_text(arg)) != nullptr) {
            return poly(value);
        } else if (arg[0] == '-' && arg[1] != '\0') {
            std::fprintf(err, "%s: unknown option %s\n", program_name, arg);
            print_usage(err);
            return 1;
        } else {
            // A lone "-" counts as a positional, which lets it name standard input or output.
            line->positionals.push_back(arg);
        }
        return PARSE_RUN;
    }

    int scan()
    {
        for (; index < argc; ++index) {
            const char* arg = argv[index];
            if (equals(arg, "--")) {
                // Everything after "--" is a positional, even with a leading dash, so files with
                // such names can be given.
                for (++index; index < argc; ++index)
                    line->positionals.push_back(argv[index]);
                break;
            }
            // Help and version end the parse at once, before finish, so they need neither a mode
            // nor a positional. A bad argument to their left is still reported first.
            if (equals(arg, "-h") || equals(arg, "--help")) {
                print_usage(out);
                return 0;
            }
            if (equals(arg, "--version")) {
                std::fprintf(out, "ulvar %s\n", ULVAR_VERSION);
                return 0;
            }
            int status = argument(arg);
            if (status != PARSE_RUN)
                return status;
        }
        return PARSE_RUN;
    }
};

// What a line with a mode but no positional lacks, named with the short
// form of its mode option.
std::string missing_positional(const CommandLine& line)
{
    switch (line.mode) {
    case RunMode::compress:
        return "-c needs a file or directory to archive";
    case RunMode::append:
        return "-a needs an archive and at least one file or directory";
    case RunMode::decompress:
        return "-d needs an archive to extract";
    case RunMode::test:
        return "-t needs an archive to test";
    case RunMode::list:
        return "-l needs an archive to list";
    case RunMode::inspect:
        return "-i needs an archive to inspect";
    case RunMode::tree:
        return "-tr needs an archive to draw";
    case RunMode::none:
        break;
    }
    return "no mode given";
}

// Checks that need the whole command line, then the derived settings.
int finish(CommandLine* line, std::FILE* err)
{
    std::size_t count = line->positionals.size();
    // The mode is checked first, because the message for a missing positional depends on it.
    if (line->mode == RunMode::none) {
        std::fprintf(err, "%s: no mode given (one of -c, -a, -d, -t, -l, -i, -tr)\n", program_name);
        print_usage(err);
        return 1;
    }
    if (count == 0) {
        std::string reason = missing_positional(*line);
        // For "-c -r notes.txt" the name was taken as the level, so the message adds that -r took
        // 'notes.txt'.
        if (line->swallowed_option != nullptr)
            reason += std::string(" (") + line->swallowed_option + " took '" + line->swallowed_value +
                      "' as its level)";
        std::fprintf(err, "%s: %s\n", program_name, reason.c_str());
        print_usage(err);
        return 1;
    }
    if (line->mode == RunMode::compress && count > 2) {
        std::fprintf(err, "%s: too many arguments\n", program_name);
        print_usage(err);
        return 1;
    }
    // Reading positionals[0] relies on the check for an empty list above. Testing "-" before the
    // count gives "-a -" the more exact message.
    if (line->mode == RunMode::append && std::strcmp(line->positionals[0], "-") == 0) {
        std::fprintf(err, "%s: -a needs an archive file; standard input or output (-) cannot be appended to\n",
                     program_name);
        print_usage(err);
        return 1;
    }
    if (line->mode == RunMode::append && count < 2) {
        std::fprintf(err, "%s: -a needs an archive and at least one file or directory\n", program_name);
        print_usage(err);
        return 1;
    }
    // Done once here, so the default level is translated too when no -e was given.
    line->settings.bch_t = bch_t_for_level(static_cast<uint32_t>(line->bch_level));
    return PARSE_RUN;
}

}  // namespace

// Text after the number is ignored and text without one reads as 0, which is why the Scanner calls
// note_swallowed first for a separate value.
bool parse_level(const char* text, unsigned long max_level, int* level)
{
    // strtol saturates on overflow; both saturated values are out of range
    // once compared unsigned, so no errno check is needed.
    long value = std::strtol(text, nullptr, 10);
    // The cast also refuses negative levels: -1 becomes the largest unsigned long, far above
    // max_level.
    if (static_cast<unsigned long>(value) > max_level)
        return false;
    *level = static_cast<int>(value);
    return true;
}

bool parse_year(const char* text, int* year)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an ERANGE left from an earlier call
    // would refuse a good year.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < 1970 || value > 9999)
        return false;
    *year = static_cast<int>(value);
    return true;
}

// Without a prefix the base follows from the digits: "10" is decimal 10, "1a" is hexadecimal 26,
// and "0x10" is 16.
bool parse_poly_id(const char* text, unsigned* id)
{
    if (*text == '\0')
        return false;
    const char* digits = text;
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        digits = text + 2;
        if (*digits == '\0')
            return false;
        base = 16;
    } else if (std::strpbrk(text, "abcdefABCDEF") != nullptr) {
        base = 16;
    }
    // strtoul accepts a minus sign and negates in unsigned arithmetic, so a
    // negative id could wrap round to a small valid one: refuse the sign.
    const char* first = digits;
    // Skips the same blanks as strtoul, so that a sign behind them is found. The cast is needed
    // because isspace is undefined for negative char values.
    while (std::isspace(static_cast<unsigned char>(*first)))
        ++first;
    if (*first == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(digits, &end, base);
    // The whole text must be a number. The limit guards the caller's cast to uint16_t, where
    // 0x10001 would otherwise turn into 1.
    if (end == digits || *end != '\0' || errno == ERANGE || value > 0xFFFF)
        return false;
    *id = static_cast<unsigned>(value);
    return true;
}

// Works on a copy, so the date and year filters carry over and line stays as it was. Starting at
// the number of positionals means no selectors, which is what creation and appending get.
EntryFilter mode_filter(const CommandLine& line)
{
    std::size_t first = line.positionals.size();
    switch (line.mode) {
    case RunMode::decompress:
        // Extraction keeps two positionals back, the other reading modes one: "-l a b c" selects b
        // and c, "-d a b c" selects c. With fewer positionals the loop below does not run.
        first = 2;
        break;
    case RunMode::test:
    case RunMode::list:
    case RunMode::inspect:
    case RunMode::tree:
        first = 1;
        break;
    case RunMode::none:
    case RunMode::compress:
    case RunMode::append:
        break;
    }
    EntryFilter filter = line.filter;
    filter.selectors.clear();
    for (std::size_t i = first; i < line.positionals.size(); ++i)
        filter.selectors.emplace_back(line.positionals[i]);
    return filter;
}

int parse_command_line(int argc, char* const* argv, CommandLine* line, std::FILE* out,
                       std::FILE* err)
{
    *line = CommandLine{};
    // No arguments is a usage error, so the text goes to err with status 1, unlike -h, which
    // prints it on out with 0.
    if (argc < 2) {
        print_usage(err);
        return 1;
    }
    Scanner scanner{argc, argv, line, out, err};
    int status = scanner.scan();
    if (status != PARSE_RUN)
        return status;
    return finish(line, err);
}
