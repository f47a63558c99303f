// The option scan: values, defaults, last-wins and the settings the modes get.
// Exact messages and exit statuses of the program are checked end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "bch/bch_catalogue.h"
#include "cli/options.h"
#include "util/alloc.h"

namespace {

// Result of one parse. The status is PARSE_RUN when the program should go on, otherwise its exit
// status. Positionals are held as owned strings because those in `line` are pointers into the
// argument vector, which is gone once parse returns.
struct Parsed {
    int status = 0;
    CommandLine line;
    std::string out;
    std::string err;
    std::vector<std::string> positionals;
};

// Closes an open_memstream stream; its buffer and size are final only then.
std::string drain(std::FILE* stream, char*& buffer, std::size_t& size)
{
    // The parameters are references because open_memstream kept the addresses of the caller's
    // variables and updates them on close. A copy taken earlier could hold an outdated pointer or
    // size.
    std::fclose(stream);
    std::string text(buffer, size);
    // The stream allocates this buffer with malloc and leaves it to the caller to free.
    std::free(buffer);
    return text;
}

// Parses "ulvar" followed by args.
Parsed parse(std::vector<std::string> args)
{
    set_program_name("ulvar");
    // Must happen before the pointers are collected: inserting at the front moves the strings, and
    // pointers taken earlier would no longer be valid.
    args.insert(args.begin(), "ulvar");
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    // Ends the array with a null pointer, as main receives it. The count passed below comes from
    // args and so leaves it out.
    argv.push_back(nullptr);
    char* out_buffer = nullptr;
    char* err_buffer = nullptr;
    std::size_t out_size = 0, err_size = 0;
    std::FILE* out = open_memstream(&out_buffer, &out_size);
    std::FILE* err = open_memstream(&err_buffer, &err_size);
    Parsed parsed;
    parsed.status = parse_command_line(static_cast<int>(args.size()), argv.data(), &parsed.line, out, err);
    parsed.out = drain(out, out_buffer, out_size);
    parsed.err = drain(err, err_buffer, err_size);
    // The positionals point into args; copy them while args lives.
    for (const char* p : parsed.line.positionals)
        parsed.positionals.emplace_back(p);
    // These pointers would dangle as soon as args is destroyed on return, so callers must use
    // parsed.positionals instead.
    parsed.line.positionals.clear();
    return parsed;
}

using Args = std::vector<std::string>;

TEST(ParseCommandLine, Defaults)
{
    // The smallest complete command line, so every other setting shows its default. For the
    // filter, -1 means no date and 0 means no year. The default BCH level 4 appears both as the
    // level and as the derived t of 8.
    Parsed p = parse({"-c", "in"});
    ASSERT_EQ(p.status, PARSE_RUN) << p.err;
    EXPECT_EQ(p.line.mode, RunMode::compress);
    EXPECT_EQ(p.line.settings.level, 6);
    EXPECT_EQ(p.line.settings.rs_level, 2);
    EXPECT_EQ(p.line.bch_level, 4);
    EXPECT_EQ(p.line.settings.bch_t, 8);
    EXPECT_EQ(p.line.settings.pinned_poly, nullptr);
    EXPECT_EQ(p.line.policy, OverwritePolicy::ask);
    EXPECT_EQ(p.line.filter.date_start, -1);
    EXPECT_EQ(p.line.filter.date_end, -1);
    EXPECT_EQ(p.line.filter.year, 0);
    EXPECT_TRUE(p.line.filter.selectors.empty());
    EXPECT_EQ(p.positionals, (Args{"in"}));
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
}

TEST(ParseCommandLine, ModesLastWins)
{
    // Append gets two positionals because it needs an archive and an input, while the other modes
    // need just one. The last two rows show that a later mode replaces an earlier one, and that a
    // positional may stand before the options. "-tr" is an option of its own and not "-t" with a
    // value.
    const struct {
        Args args;
        RunMode mode;
    } cases[] = {
        {{"-c", "x"}, RunMode::compress},      {{"--compress", "x"}, RunMode::compress},
        {{"-d", "x"}, RunMode::decompress},    {{"--decompress", "x"}, RunMode::decompress},
        {{"-l", "x"}, RunMode::list},          {{"--list", "x"}, RunMode::list},
        {{"-t", "x"}, RunMode::test},          {{"--test", "x"}, RunMode::test},
        {{"-a", "x", "y"}, RunMode::append},   {{"--append", "x", "y"}, RunMode::append},
        {{"-i", "x"}, RunMode::inspect},       {{"--inspect", "x"}, RunMode::inspect},
        {{"-tr", "x"}, RunMode::tree},         {{"--tree", "x"}, RunMode::tree},
        {{"-c", "-d", "a.ulvr"}, RunMode::decompress},
        {{"x", "-l", "-i", "-tr"}, RunMode::tree},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, PARSE_RUN) << c.args[0] << ": " << p.err;
        EXPECT_EQ(p.line.mode, c.mode) << c.args[0];
    }
}

TEST(ParseCommandLine, PoliciesLastWins)
{
    EXPECT_EQ(parse({"-d", "a", "-y"}).line.policy, OverwritePolicy::force);
    EXPECT_EQ(parse({"-d", "a", "--force"}).line.policy, OverwritePolicy::force);
    EXPECT_EQ(parse({"-d", "a", "-n"}).line.policy, OverwritePolicy::no_clobber);
    EXPECT_EQ(parse({"-d", "a", "--no-clobber"}).line.policy, OverwritePolicy::no_clobber);
    EXPECT_EQ(parse({"-d", "a", "-y", "-n"}).line.policy, OverwritePolicy::no_clobber);
    // "--ask" names the default, so it can undo an earlier "-n".
    EXPECT_EQ(parse({"-d", "a", "-n", "--ask"}).line.policy, OverwritePolicy::ask);
}

TEST(ParseCommandLine, CompressionLevels)
{
    for (int level = 0; level <= 9; ++level) {
        Parsed p = parse({"-c", "x", "-" + std::to_string(level)});
        ASSERT_EQ(p.status, PARSE_RUN);
        EXPECT_EQ(p.line.settings.level, level);
    }
    EXPECT_EQ(parse({"-9", "-0", "-c", "x"}).line.settings.level, 0);
    // "-10" must be refused as a whole and not be read as level 1 followed by a stray 0.
    EXPECT_EQ(parse({"-c", "x", "-10"}).status, 1);
}

// args after "-c x"; expected RS level, or -1 for the out-of-range failure.
struct LevelCase {
    Args args;
    int expected;
};

// This function and bch_level_of are passed to expect_levels as pointers, so one table runner can
// check either level and confirm that the other did not move.
int rs_level_of(const CommandLine& line)
{
    return line.settings.rs_level;
}

int bch_level_of(const CommandLine& line)
{
    return line.bch_level;
}

// Runs "-c x" followed by each case's args: an accepted value lands in the
// level read by `level_of` and leaves the one read by `other_of` at its
// default; a refused one fails with `message`.
void expect_levels(std::span<const LevelCase> cases, const std::string& message,
                   int (*level_of)(const CommandLine&), int (*other_of)(const CommandLine&),
                   int other_default)
{
    for (const auto& c : cases) {
        Args args{"-c", "x"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Parsed p = parse(args);
        // The label quotes the value when it is a separate argument, which keeps blanks and empty
        // strings visible in a failure message.
        std::string label = c.args[0] + (c.args.size() > 1 ? " '" + c.args[1] + "'" : "");
        if (c.expected < 0) {
            EXPECT_EQ(p.status, 1) << label;
            EXPECT_EQ(p.err, message) << label;
        } else {
            // ASSERT returns from this helper, not from the test that called it, so a failure here
            // skips the remaining rows of the table.
            ASSERT_EQ(p.status, PARSE_RUN) << label << ": " << p.err;
            EXPECT_EQ(level_of(p.line), c.expected) << label;
            // Catches an option wired to the wrong setting: the level that was not asked for must
            // still have its default.
            EXPECT_EQ(other_of(p.line), other_default) << label;
        }
    }
}

TEST(ParseCommandLine, ReedSolomonLevels)
{
    // Values are read leniently: leading blanks, an optional sign, then digits, with the rest
    // ignored. So "1.9" gives 1, "2x" gives 2, and text without digits gives 0. The range is still
    // checked on the true number. 4294967298 would become 2 if cut to 32 bits, and
    // 18446744073709551616 would become 0 in 64 bits, yet both are refused.
    const LevelCase cases[] = {
        {{"-r", "0"}, 0}, {{"-r", "4"}, 4}, {{"--rs-level", "3"}, 3},
        {{"-r2"}, 2}, {{"-r2x"}, 2}, {{"-r0"}, 0}, {{"-r4"}, 4},
        {{"-r", " 3"}, 3}, {{"-r", "\t+1"}, 1}, {{"-r", "-0"}, 0}, {{"-r", "1.9"}, 1},
        {{"-r", "x"}, 0}, {{"-r", ""}, 0},
        // The next argument is the value whatever it looks like.
        {{"-r", "-h"}, 0},
        {{"-r", "5"}, -1}, {{"-r", "-1"}, -1}, {{"-r5"}, -1}, {{"-r9"}, -1}, {{"-r10"}, -1},
        {{"-r", "4294967296"}, -1}, {{"-r", "4294967298"}, -1},
        {{"-r", "18446744073709551616"}, -1}, {{"-r", "99999999999999999999999"}, -1},
        {{"-r", "-18446744073709551615"}, -1}, {{"-r", "-99999999999999999999999"}, -1},
    };
    expect_levels(cases, "ulvar: RS level must be 0..4\n", rs_level_of, bch_level_of, 4);
}

TEST(ParseCommandLine, BchLevels)
{
    // Attached text is taken literally, so "-e=5" has the value "=5", which holds no leading digit
    // and gives 0. In {"-e", "-c"} the second word is consumed as the value; the mode still comes
    // from the "-c" placed in front by expect_levels. 4294967297 would pass as 1 if cut to 32
    // bits.
    const LevelCase cases[] = {
        {{"-e", "0"}, 0}, {{"-e", "7"}, 7}, {{"--rs", "3"}, 3}, {{"--ecc", "5"}, 5},
        {{"-e5"}, 5}, {{"-e7"}, 7}, {{"-e=5"}, 0}, {{"-ex"}, 0}, {{"-e", "x"}, 0},
        {{"-e", " 6"}, 6}, {{"-e", "+2junk"}, 2}, {{"-e", "-c"}, 0},
        {{"-e", "8"}, -1}, {{"-e", "-1"}, -1}, {{"-e8"}, -1}, {{"-e-1"}, -1},
        {{"-e", "4294967297"}, -1}, {{"-e", "99999999999999999999999"}, -1},
    };
    // "--rs" is the BCH level, not the Reed-Solomon level.
    expect_levels(cases, "ulvar: BCH level must be 0..7\n", bch_level_of, rs_level_of, 2);
}

TEST(ParseCommandLine, BchLevelGivesT)
{
    // From level 1 to 6, t doubles: level 4 gives 8 and level 6 gives 32. Level 7 has the same t
    // as level 6, so t alone does not tell the two apart. Level 0 gives t = 0.
    const int expected_t[8] = {0, 1, 2, 4, 8, 16, 32, 32};
    for (int level = 0; level <= 7; ++level) {
        Parsed p = parse({"-c", "x", "-e", std::to_string(level)});
        ASSERT_EQ(p.status, PARSE_RUN);
        EXPECT_EQ(p.line.settings.bch_t, expected_t[level]) << level;
    }
    Parsed rs = parse({"-c", "x", "--rs", "3"});
    EXPECT_EQ(rs.line.settings.bch_t, 4);
    EXPECT_EQ(rs.line.settings.rs_level, 2);
    // t must follow the last "-e". A value left over from level 7 would show as 32.
    EXPECT_EQ(parse({"-c", "x", "-e", "7", "-e", "1"}).line.settings.bch_t, 1);
}

TEST(ParseCommandLine, Years)
{
    // Years are stricter than levels: leading blanks and a plus sign pass, but the number must
    // reach the end of the text, so "2024x" and "2024 " are refused. Only 1970 to 9999 is
    // accepted. 18446744073709553640 is 2^64 + 2024 and would look valid after wrapping round in
    // 64 bits. "0x7e8" is 2024 in hex, which is not accepted here.
    const struct {
        Args args;
        int year;  // 0: refused
        const char* quoted;
    } cases[] = {
        {{"-year", "1970"}, 1970, nullptr}, {{"-year", "9999"}, 9999, nullptr},
        {{"--year", "2024"}, 2024, nullptr}, {{"-year=2000"}, 2000, nullptr},
        {{"--year=2001"}, 2001, nullptr}, {{"-year", " 2024"}, 2024, nullptr},
        {{"-year", "+2024"}, 2024, nullptr},
        {{"-year", "1969"}, 0, "1969"}, {{"-year", "10000"}, 0, "10000"},
        {{"-year=2024x"}, 0, "2024x"}, {{"--year=2024x"}, 0, "2024x"},
        {{"-year", "2024 "}, 0, "2024 "}, {{"-year", ""}, 0, ""}, {{"-year="}, 0, ""},
        {{"-year", "-2024"}, 0, "-2024"}, {{"-year", "0"}, 0, "0"},
        {{"-year", "20 24"}, 0, "20 24"}, {{"-year", "0x7e8"}, 0, "0x7e8"},
        {{"-year", "18446744073709553640"}, 0, "18446744073709553640"},
        {{"-year", "-c"}, 0, "-c"},
    };
    for (const auto& c : cases) {
        Args args{"-l", "a"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Parsed p = parse(args);
        std::string label = c.args.back();
        if (c.year == 0) {
            EXPECT_EQ(p.status, 1) << label;
            // The message quotes just the value, without the option or the '=', and names the
            // option "-year" for the double-dash spelling too.
            EXPECT_EQ(p.err, std::string("ulvar: bad -year '") + c.quoted + "' (want a year, e.g. 2024)\n")
                << label;
        } else {
            ASSERT_EQ(p.status, PARSE_RUN) << label << ": " << p.err;
            EXPECT_EQ(p.line.filter.year, c.year) << label;
        }
    }
}

TEST(ParseCommandLine, DatesAllForms)
{
    // 1704112200 is 2024-01-01 plus 45000 seconds, which is 12:30:00. A date-only end gains 86399
    // seconds, while an end with a time is used as it stands. The last row has its start after its
    // end: the scan accepts that and leaves it to the filter to match nothing.
    const struct {
        Args args;
        int64_t start;
        int64_t end;
    } cases[] = {
        {{"-datestart", "2024-01-01"}, 1704067200, -1},
        {{"--datestart", "2024-01-01T12:30:00"}, 1704112200, -1},
        {{"-datestart=2024-01-01"}, 1704067200, -1},
        {{"--datestart=1970-01-01"}, 0, -1},
        {{"-dateend", "2024-01-01"}, -1, 1704067200 + 86399},
        {{"--dateend", "2024-01-01 12:30:00"}, -1, 1704112200},
        {{"-dateend=2024-01-31"}, -1, 1706659200 + 86399},
        {{"--dateend=2024-01-31T00:00:00"}, -1, 1706659200},
        {{"-datestart", "2024-01-01", "-datestart", "1970-01-01"}, 0, -1},
        {{"-dateend", "2024-01-01", "-datestart=2024-01-31"}, 1706659200, 1704067200 + 86399},
    };
    for (const auto& c : cases) {
        Args args{"-t", "a"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Parsed p = parse(args);
        ASSERT_EQ(p.status, PARSE_RUN) << c.args[0] << ": " << p.err;
        EXPECT_EQ(p.line.filter.date_start, c.start) << c.args[0];
        EXPECT_EQ(p.line.filter.date_end, c.end) << c.args[0];
    }
}

TEST(ParseCommandLine, DateRejectedQuotesTheText)
{
    Parsed start = parse({"-l", "a", "-datestart=2023-02-29"});
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.err,
              "ulvar: bad -datestart '2023-02-29' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)\n");
    // "--" directly after a value option is its value and does not end the options. It then fails
    // as a date, and the message shows the single-dash name although "--dateend" was typed.
    Parsed end = parse({"-l", "a", "--dateend", "--"});
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.err, "ulvar: bad -dateend '--' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)\n");
}

TEST(ParsePolyId, Forms)
{
    // A "0x" prefix means hex. Without it, digits alone are decimal and any hex letter makes the
    // whole text hex, so "0052" is 52, "003a" is 58 and "1e" is 30. Leading zeros do not mean
    // octal: "0040" is 40. The limit is 65535, and wrapped forms are refused, such as 4294967354,
    // which is 2^32 + 58. Whether the id exists is not decided here, so 0 and 83 pass.
    const struct {
        const char* text;
        bool ok;
        unsigned id;
    } cases[] = {
        {"003a", true, 58}, {"0x3A", true, 58}, {"0X3a", true, 58}, {"58", true, 58},
        {"3a", true, 58}, {"0052", true, 52}, {"0040", true, 40}, {"0x52", true, 82},
        {"82", true, 82}, {"1", true, 1}, {"0001", true, 1}, {"1e", true, 30},
        {"A", true, 10}, {" 58", true, 58}, {"+58", true, 58}, {"0", true, 0},
        {"83", true, 83}, {"65535", true, 65535}, {"0xffff", true, 65535},
        {"", false, 0}, {"0x", false, 0}, {"0X", false, 0}, {"58 ", false, 0},
        {"5 8", false, 0}, {"1x", false, 0}, {"0x3g", false, 0}, {"g", false, 0},
        {" ", false, 0}, {"+", false, 0}, {"0x+", false, 0},
        {"65536", false, 0}, {"0x10000", false, 0}, {"4294967354", false, 0},
        {"18446744073709551674", false, 0}, {"-1", false, 0}, {"-0", false, 0},
        {" -58", false, 0}, {"0x-3a", false, 0},
        // Under plain strtoul these wrap round to 1.
        {"-18446744073709551615", false, 0}, {"0x-FFFFFFFFFFFFFFFF", false, 0},
    };
    for (const auto& c : cases) {
        // No row expects 12345, so a parse that reports success without storing an id fails the
        // comparison.
        unsigned id = 12345;
        EXPECT_EQ(parse_poly_id(c.text, &id), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(id, c.id) << "'" << c.text << "'";
        }
    }
}

TEST(ParseCommandLine, PolyPinsACatalogueRow)
{
    // The word is accepted with no dash, one or two. Ids must also be in the catalogue, so 0 and
    // 83 are refused here although parse_poly_id accepts them. The highest id can be written
    // "0x52" or 82, whereas "0052" is the decimal 52.
    const struct {
        const char* arg;
        int id;  // 0: refused
    } cases[] = {
        {"poly=003a", 58}, {"poly=0x3A", 58}, {"poly=58", 58}, {"-poly=58", 58}, {"--poly=003a", 58},
        {"poly=0052", 52}, {"poly=0x52", 82}, {"poly=1", 1}, {"poly=0040", 40},
        {"poly=", 0}, {"poly=0x", 0}, {"poly=83", 0}, {"poly=0", 0}, {"poly=-1", 0},
        {"poly=0x10000", 0}, {"poly=0x53", 0}, {"-poly=", 0}, {"poly=58=", 0},
    };
    for (const auto& c : cases) {
        Parsed p = parse({"-c", "x", c.arg});
        if (c.id == 0) {
            EXPECT_EQ(p.status, 1) << c.arg;
            // Takes everything after the first '=', so "poly=58=" must be quoted as '58=' in the
            // message.
            std::string text = std::string(c.arg).substr(std::string(c.arg).find('=') + 1);
            EXPECT_EQ(p.err, "ulvar: unknown BCH polynomial '" + text +
                                 "' (want an id 0001..0052, hex or decimal)\n")
                << c.arg;
        } else {
            ASSERT_EQ(p.status, PARSE_RUN) << c.arg << ": " << p.err;
            ASSERT_NE(p.line.settings.pinned_poly, nullptr) << c.arg;
            EXPECT_EQ(p.line.settings.pinned_poly->id, c.id) << c.arg;
            // Compares addresses: the setting must point at the catalogue's own row and not at a
            // copy.
            EXPECT_EQ(p.line.settings.pinned_poly, bch_poly_by_id(static_cast<uint16_t>(c.id)));
        }
    }
}

TEST(ParseCommandLine, LaterPolyReplacesAndLevelZeroStillPins)
{
    // The second poly replaces the first. Level 0 between them sets t to 0 but does not clear the
    // pinned row, so the two settings stay independent.
    Parsed p = parse({"-c", "x", "poly=1", "-e", "0", "poly=0x3a"});
    ASSERT_EQ(p.status, PARSE_RUN) << p.err;
    ASSERT_NE(p.line.settings.pinned_poly, nullptr);
    EXPECT_EQ(p.line.settings.pinned_poly->id, 58);
    EXPECT_EQ(p.line.settings.bch_t, 0);
}

TEST(ParseCommandLine, HelpOrderMatters)
{
    // "-h" ends the scan at once with status 0, so the invalid "-r 9" behind it is not reported.
    // In the reverse order the error is met first, and no help is printed.
    Parsed help = parse({"-h", "-r", "9"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(help.out.rfind("Usage: ulvar -c|-d|-l|-t|-a|-i|-tr ", 0), 0u);
    Parsed long_help = parse({"--help"});
    EXPECT_EQ(long_help.status, 0);
    EXPECT_EQ(long_help.out, help.out);

    Parsed fails = parse({"-r", "9", "-h"});
    EXPECT_EQ(fails.status, 1);
    EXPECT_EQ(fails.out, "");
    EXPECT_EQ(fails.err, "ulvar: RS level must be 0..4\n");
    // The first invalid option ends the run: nothing after it is looked at.
    Parsed first = parse({"-e", "9", "-r", "9", "-x"});
    EXPECT_EQ(first.err, "ulvar: BCH level must be 0..7\n");
}

TEST(ParseCommandLine, PositionalsAndDoubleDash)
{
    Parsed p = parse({"a", "-c", "b"});
    ASSERT_EQ(p.status, PARSE_RUN);
    EXPECT_EQ(p.positionals, (Args{"a", "b"}));

    // The first "--" ends the options. Everything after it is positional, including a second "--"
    // and "poly=1", so the mode stays at test.
    Parsed dash = parse({"-t", "--", "-l", "-h", "--", "poly=1"});
    ASSERT_EQ(dash.status, PARSE_RUN) << dash.err;
    EXPECT_EQ(dash.line.mode, RunMode::test);
    EXPECT_EQ(dash.positionals, (Args{"-l", "-h", "--", "poly=1"}));

    // A lone "-" and an empty string are positionals, not malformed options, and repeats are kept.
    Parsed lone = parse({"-l", "-", "-", ""});
    ASSERT_EQ(lone.status, PARSE_RUN);
    EXPECT_EQ(lone.positionals, (Args{"-", "-", ""}));

    // A value option takes the next argument even when it looks like "--".
    Parsed value = parse({"-c", "-r", "--", "x"});
    ASSERT_EQ(value.status, PARSE_RUN);
    EXPECT_EQ(value.line.settings.rs_level, 0);
    EXPECT_EQ(value.positionals, (Args{"x"}));
}

TEST(ParseCommandLine, WholeLineChecks)
{
    // These checks need the whole line, so they run after the scan and add the usage text to the
    // message. When an operand is missing and a level option took a word that is not a number, the
    // message points to it: "-e" took 'docs'. With both "-r x" and "-e 2", the hint names "-r",
    // and "-tr -e 3" gets no hint because 3 is a proper level.
    const struct {
        Args args;
        std::string message;  // before the usage text
    } cases[] = {
        {{"-l"}, "ulvar: -l needs an archive to list\n"},
        {{"archive.ulvr"}, "ulvar: no mode given (one of -c, -a, -d, -t, -l, -i, -tr)\n"},
        {{"-c", "--"}, "ulvar: -c needs a file or directory to archive\n"},
        {{"-y", "-9"}, "ulvar: no mode given (one of -c, -a, -d, -t, -l, -i, -tr)\n"},
        {{"-c", "-e", "docs"}, "ulvar: -c needs a file or directory to archive (-e took 'docs' as its level)\n"},
        {{"-t", "-r", "x.ulvr"}, "ulvar: -t needs an archive to test (-r took 'x.ulvr' as its level)\n"},
        {{"-t", "-r", "x", "-e", "2"}, "ulvar: -t needs an archive to test (-r took 'x' as its level)\n"},
        {{"-tr", "-e", "3"}, "ulvar: -tr needs an archive to draw\n"},
        {{"-c", "a", "b", "c"}, "ulvar: too many arguments\n"},
        {{"-a", "arc.ulvr"}, "ulvar: -a needs an archive and at least one file or directory\n"},
    };
    // The usage text is taken from the help output, so the comparison below also shows that both
    // outputs use the same text.
    std::string usage = parse({"-h"}).out;
    for (const auto& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, 1) << c.args[0];
        EXPECT_EQ(p.out, "") << c.args[0];
        EXPECT_EQ(p.err, c.message + usage) << c.args[0];
    }
    // The valid neighbours of the refused counts: "-c" takes up to two positionals, and "-a" is
    // content with two.
    EXPECT_EQ(parse({"-c", "a", "b"}).status, PARSE_RUN);
    EXPECT_EQ(parse({"-a", "arc", "f"}).status, PARSE_RUN);
}

TEST(ParseCommandLine, NoArguments)
{
    set_program_name("ulvar");
    // argv holds non-const char pointers, so the name is a writable array and not a string
    // literal.
    char name[] = "ulvar";
    char* argv[] = {name, nullptr};
    CommandLine line;
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* err = open_memstream(&buffer, &size);
    // No arguments at all is a failure with status 1. The usage text goes to the error stream,
    // with no message line in front of it.
    EXPECT_EQ(parse_command_line(1, argv, &line, stdout, err), 1);
    EXPECT_EQ(drain(err, buffer, size), parse({"-h"}).out);
}

TEST(ModeFilter, SelectorsFromTheRightPositional)
{
    // Where selectors begin depends on the mode. "-d" has the archive and then the destination, so
    // they start at the third positional. "-t", "-l", "-i" and "-tr" have just the archive, so
    // they start at the second. "-c" and "-a" take files there, and these must not become
    // selectors. The texts are passed on unchanged, including "" and "/".
    const struct {
        Args args;
        std::vector<std::string> selectors;
    } cases[] = {
        {{"-d", "arc"}, {}},
        {{"-d", "arc", "dest"}, {}},
        {{"-d", "arc", "dest", "photos", "docs/"}, {"photos", "docs/"}},
        {{"-t", "arc"}, {}},
        {{"-t", "arc", "photos"}, {"photos"}},
        {{"-l", "arc", "a", "b"}, {"a", "b"}},
        {{"-i", "arc", "a"}, {"a"}},
        {{"-tr", "arc", "", "/"}, {"", "/"}},
        {{"-c", "in", "out"}, {}},
        {{"-a", "arc", "f", "g"}, {}},
    };
    for (const auto& c : cases) {
        Args args = c.args;
        // Date options are added to every case, including "-c" and "-a", to show that mode_filter
        // carries them over whatever the mode.
        args.insert(args.end(), {"-year", "2024", "-datestart", "2024-06-01"});
        // mode_filter reads positionals, so parse keeps the argv strings alive here.
        set_program_name("ulvar");
        args.insert(args.begin(), "ulvar");
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        CommandLine line;
        // One sink takes both output streams, since this test checks just the parsed result.
        std::FILE* sink = std::fopen("/dev/null", "w");
        ASSERT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), &line, sink, sink),
                  PARSE_RUN)
            << c.args[0];
        std::fclose(sink);
        // Has to run while args is still in scope, because line.positionals points into its
        // strings.
        EntryFilter filter = mode_filter(line);
        EXPECT_EQ(filter.selectors, c.selectors) << c.args[0] << " " << c.args.size();
        EXPECT_EQ(filter.year, 2024);
        EXPECT_EQ(filter.date_start, 1717200000);
        EXPECT_EQ(filter.date_end, -1);
    }
}

}  // namespace
