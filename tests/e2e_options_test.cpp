// The command line end to end: exact standard output, standard error and exit
// status of the built binary for help, usage errors and option values. Runs
// that get past the option scan end in a mode; those are told apart only by
// the absence of a usage error, so the modes' own output is left to their tests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The usage text as documented, with "%s" standing for the program name.
const char* const USAGE_TEMPLATE = R"USAGE(
Usage: %s -c|-d|-l|-t|-a|-i|-tr [options] <input> [output] [selectors...]

  ulvar is orvane plus Reed-Solomon: the same archive pipeline
  (lzip compress -> BCH -> RS encode) and the same modes, but
  the ULVR v1 format (magic "ULVR", version 1). An orvane v4
  archive is NOT an ulvar archive and is rejected, and an
  .ulvr archive is rejected by orvane.

  -c            compress a file or directory into one .ulvr archive
  -a            append files/dirs to an archive (creates it if
                missing): -a <archive.ulvr> <file|dir> [...]
                New entries use the same -e / -r / poly=
                options as -c. A stored path that already exists
                is replaced (exactly one entry per path remains).
                Without duplicates the append is incremental
                (no rewrite of the existing archive).
  -d            decompress an archive (extracts into [output] dir, default .)
                With selectors after the dest dir, extracts only
                matching entries: -d <arc> <dest> <selector> [...]
  -l            list the contents of an archive (selectors filter it)
  -t            test an archive (decode and verify, write nothing)
                Selectors go right after the archive: -t <arc> <selector> [...]
  -i            inspect an archive: path, type, permissions,
                mtime, sizes, level, and error correction for every
                entry, from the headers only — no data is read,
                nothing is decompressed. Selectors filter it.
  -tr           print an archive as a tree, like the Linux
                `tree` command, with a directory/file count.
                Selectors filter it.
  -             as the archive: -c <input> - writes it to standard
                output (refused on a terminal); -d, -t, -l, -i and
                -tr read it from standard input. Not with -a.
  -datestart <date>  only entries with mtime on or after this date
  -dateend <date>    only entries with mtime on or before this date
                Dates are YYYY-MM-DD (whole day, inclusive) or
                YYYY-MM-DDTHH:MM:SS (exact). Filters -d, -i, -tr
                (and -t, -l); they AND with each other and with
                any path selector.
  -year <YYYY>  only entries whose mtime falls in that year
                (same as that year Jan 1 - Dec 31). Combines
                with -datestart / -dateend; both must match.
  -0 .. -9      compression level, like lzip (default -6). -0
                stores entries uncompressed; BCH and RS still apply.
                Without -0, an entry whose compressed blob would
                be no smaller than the original is stored
                uncompressed automatically (level 0).
  -e <0..7>     BCH correction level t: 0 = none, 1 -> t=1,
                2 -> t=2, 3 -> t=4, 4 -> t=8, 5 -> t=16,
                6 -> t=32, 7 -> t=32 (default -e 4, t=8).
                -e 0 writes no BCH error correction.
  -r <0..4>     RS level: 0 = no RS parity, 1 -> 8 parity
                symbols per 255-byte block (corrects 4 byte
                errors per block), 2 -> 16 (corrects 8),
                3 -> 24 (corrects 12), 4 -> 32 (corrects 16).
                Default -r 2. RS is the outer layer: it
                corrects whole-byte and burst errors; BCH
                still handles scattered bit errors.
  poly=NN       pin one BCH polynomial by id, hex (poly=003a)
                or decimal (poly=58); overrides -e. The id must
                be one of the 82 embedded polys (0001..0052).
                Without poly=, the most efficient poly for each
                file blob length is picked automatically.
  -y            overwrite without asking
  -n            never overwrite (skip existing files)
  --ask         ask before overwriting (default). -a used to mean
                this; it is now the append mode.
  -h, --help    this help
  --version     print the version

Selectors: a selector matches an entry if it equals the stored
path of the entry exactly, or is a prefix of it and the next
character is a slash (so photos matches photos/a.jpg but not
photos2/a.jpg). A selector ending in a slash matches everything
under it. For -d the dest dir must be given explicitly when
selectors are used. A selector matching nothing prints a message
and exits 0.

Examples:
  %s -c photos/                 photos/ -> photos.ulvr
  %s -c -9 -e 5 -r 4 docs/ backup.ulvr
  %s -c -r 0 docs/ no-rs.ulvr   no RS parity, like plain orvane
  %s -d backup.ulvr             extract into .
  %s -t backup.ulvr             test (decode and verify)
  %s -i backup.ulvr             inspect: headers only, no decompress

Exit codes: 0 ok, 1 usage, 2 I/O error, 3 corrupt/unrecoverable.
)USAGE";

// Builds the expected help text by copying the template and putting name in place of each "%s", in
// the first line as well as in the examples. It isn't passed through printf, so any other
// character is copied as it stands.
std::string usage_for(const std::string& name)
{
    std::string text = std::string(USAGE_TEMPLATE).substr(1);  // the leading newline
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Near the end of the text, compare shortens the two-character range to what is left, so
        // the last character can be tested without reading past the end; a single character never
        // equals "%s".
        if (text.compare(i, 2, "%s") == 0) {
            result += name;
            // Steps from the "%" onto the "s"; the loop's own increment then moves past it.
            // Without this step the "s" would be copied after the name.
            ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

// The text for a run under the usual program name. Tests that start the binary through a link call
// usage_for again with the link's name, because the name appears in the examples too.
const std::string USAGE = usage_for("ulvar");

using Args = std::vector<std::string>;

// Takes first by value, so the copy is extended and the caller's list stays as it was. The order
// matters: the mode and its input come first, and the option under test ends the line.
Args joined(Args first, const Args& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Quotes every argument so that empty ones and trailing blanks can be seen in a failure message:
// {"-year", ""} is shown as " '-year' ''".
std::string show(const Args& args)
{
    std::string text;
    for (const auto& arg : args)
        text += " '" + arg + "'";
    return text;
}

// Compares whole strings, so one extra line, or a usage text where only a message belongs, fails
// the test. The checks are EXPECT, so a single failure reports status, output and error together,
// and the argument list tells which row of a loop it came from.
void expect_run(const Args& args, int status, const std::string& out, const std::string& err,
                const std::string& cwd = "")
{
    RunResult result = run_ulvar(args, cwd);
    EXPECT_EQ(result.status, status) << show(args);
    EXPECT_EQ(result.out, out) << show(args);
    EXPECT_EQ(result.err, err) << show(args);
}

// The scan accepted the line and a mode ran: reading a missing archive ends
// with an I/O status and one diagnostic line, never with a usage error.
void expect_past_parsing(const Args& args)
{
    // A fresh, empty working directory makes sure that a relative name such as missing.ulvr
    // doesn't exist, whatever directory the tests are started from.
    TempDir dir;
    RunResult result = run_ulvar(args, dir.path());
    EXPECT_EQ(result.status, 2) << show(args) << "\n" << result.err;
    EXPECT_EQ(result.out, "") << show(args);
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    // It also rules out an empty error text, which the newline check below would let through:
    // there find gives npos, and size() - 1 wraps round to the same value.
    EXPECT_EQ(result.err.rfind("ulvar: ", 0), 0u) << show(args) << "\n" << result.err;
    EXPECT_EQ(result.err.find("Usage:"), std::string::npos) << show(args);
    // The first newline has to be the last character, which means exactly one line.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << show(args) << "\n" << result.err;
}

TEST(UsageText, HasTheDocumentedShape)
{
    int lines = 0;
    for (char c : USAGE)
        lines += c == '\n';
    // Every line of the text ends in a newline, so this counts lines. Adding or removing a line in
    // the template means changing the number here as well.
    EXPECT_EQ(lines, 86);
    // The three escapes are the UTF-8 bytes of the long dash in the -i paragraph. The blank after
    // \x94 ends the escape, since a hex escape runs on for as long as hex digits follow.
    EXPECT_NE(USAGE.find("headers only \xE2\x80\x94 no data"), std::string::npos);
    // No placeholder was left unreplaced, and the help holds no other percent sign.
    EXPECT_EQ(USAGE.find("%"), std::string::npos);
}

TEST(Usage, VersionGoesToStandardOutput)
{
    RunResult result = run_ulvar({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // The same version the rescue program reports, under the archiver's name.
    RunResult rescue = run_program_capture({ULVAR_RESCUE_BINARY, "--version"});
    // This has to be an ASSERT: the prefix is 13 characters long, and substr(13) below would throw
    // on a shorter output.
    ASSERT_EQ(rescue.out.rfind("ulvar-rescue ", 0), 0u) << rescue.out;
    EXPECT_EQ(result.out, "ulvar " + rescue.out.substr(13));
    // Guards against both programs agreeing on a version that is empty or has no number in it.
    EXPECT_NE(result.out.find_first_of("0123456789"), std::string::npos);
    // After other options too, and before any later one is looked at.
    EXPECT_EQ(run_ulvar({"-c", "in", "--version", "-r9"}), (RunResult{0, result.out, ""}));
}

TEST(Usage, NoArgumentsGoesToStandardError)
{
    // An empty command line gets the usage alone, with no reason line before it. Lines that have
    // arguments but no mode do get a reason.
    expect_run({}, 1, "", USAGE);
}

TEST(Usage, HelpGoesToStandardOutput)
{
    expect_run({"-h"}, 0, USAGE, "");
    expect_run({"--help"}, 0, USAGE, "");
    // Help ends the run at once, before later arguments are looked at.
    expect_run({"-h", "-r9"}, 0, USAGE, "");
    // Three positionals are one too many for -c, but help acts during the scan, before positionals
    // are counted.
    expect_run({"-c", "a", "b", "c", "--help"}, 0, USAGE, "");
    // ... but an invalid option before it ends the run first.
    expect_run({"-r9", "-h"}, 1, "", "ulvar: RS level must be 0..4\n");
    expect_run({"-r", "9", "-h"}, 1, "", "ulvar: RS level must be 0..4\n");
    // After "--", -h is only a name.
    expect_run({"--", "-h"}, 1, "", "ulvar: no mode given (one of -c, -a, -d, -t, -l, -i, -tr)\n" + USAGE);
}

TEST(ProgramName, IsTheTextAfterTheLastSlash)
{
    TempDir dir;
    make_dir(dir / "bin/sub");
    // A link gives the same binary another name to be started by. The runs below can't work
    // without it, hence ASSERT.
    ASSERT_EQ(symlink(ulvar_binary().c_str(), (dir / "bin/sub/my-arc").c_str()), 0);

    RunResult help = run_program_capture({dir / "bin/sub/my-arc", "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage_for("my-arc"));
    EXPECT_EQ(help.err, "");

    RunResult unknown = run_program_capture({dir / "bin/sub/my-arc", "-x"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    // The name shows up twice over, as the prefix of the message and inside the usage text after
    // it.
    EXPECT_EQ(unknown.err, "my-arc: unknown option -x\n" + usage_for("my-arc"));

    // A relative path with directories, and a bare name: "bin/sub/my-arc" and
    // "my-arc" as typed.
    RunResult relative = run_program_capture({"bin/sub/my-arc", "-year"}, dir.path());
    EXPECT_EQ(relative.status, 1);
    // A missing or bad option value prints its one line without the usage text; an unknown option,
    // as above, prints both.
    EXPECT_EQ(relative.err, "my-arc: -year needs a year (YYYY)\n");
    RunResult bare = run_program_capture({"my-arc", "-e", "8"}, dir / "bin/sub");
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(bare.err, "my-arc: BCH level must be 0..7\n");
}

TEST(Options, UnknownOptionsPrintMessageAndUsage)
{
    // Near misses of real options. An attached RS level counts only when a digit follows -r, so
    // -r2x reaches the level check while -rs, -r=2 and -r-1 are unknown. Compression levels are
    // one digit, so -10 isn't one.
    for (const char* option : {"-x", "-10", "-r=2", "--rs-level=2", "-rs", "-poly", "---", "-hh",
                               "--h", "-datestartx", "--compress=1", "-tree", "-yes", "-99", "-r-1"}) {
        expect_run({"-c", "in", option}, 1, "",
                   std::string("ulvar: unknown option ") + option + "\n" + USAGE);
    }
}

TEST(Options, MissingValuesNameTheShortForm)
{
    // Each option is put last on the line, so there is no next argument to take as its value.
    // Messages name the short form whichever spelling was typed; note that --rs is another
    // spelling of -e, while --rs-level belongs to -r.
    const struct {
        const char* option;
        const char* message;
    } cases[] = {
        {"-datestart", "ulvar: -datestart needs a date (YYYY-MM-DD)\n"},
        {"--datestart", "ulvar: -datestart needs a date (YYYY-MM-DD)\n"},
        {"-dateend", "ulvar: -dateend needs a date (YYYY-MM-DD)\n"},
        {"--dateend", "ulvar: -dateend needs a date (YYYY-MM-DD)\n"},
        {"-year", "ulvar: -year needs a year (YYYY)\n"},
        {"--year", "ulvar: -year needs a year (YYYY)\n"},
        {"-r", "ulvar: -r needs a level 0..4\n"},
        {"--rs-level", "ulvar: -r needs a level 0..4\n"},
        {"-e", "ulvar: -e needs a level 0..7\n"},
        {"--rs", "ulvar: -e needs a level 0..7\n"},
        {"--ecc", "ulvar: -e needs a level 0..7\n"},
    };
    for (const auto& c : cases)
        expect_run({"-l", "a.ulvr", c.option}, 1, "", c.message);
}

TEST(Options, LevelBounds)
{
    const std::string rs = "ulvar: RS level must be 0..4\n";
    const std::string bch = "ulvar: BCH level must be 0..7\n";
    // "-r10" is read as ten, not as level 1 with something after it. The 20-digit value is larger
    // than 64 bits can hold and must be refused like any other level that is too high.
    for (const Args& args : {Args{"-r", "5"}, Args{"-r10"}, Args{"-r9"}, Args{"-r", "-1"},
                             Args{"--rs-level", "99999999999999999999"}})
        expect_run(joined(Args{"-c", "in"}, args), 1, "", rs);
    // 18446744073709551616 is 2 to the power 64. Wrapped to 64 bits it would become 0, a valid
    // level, so this row catches an overflow in the number parsing.
    for (const Args& args : {Args{"-e", "8"}, Args{"-e", "-1"}, Args{"-e8"}, Args{"--ecc", "9"},
                             Args{"--rs", "18446744073709551616"}})
        expect_run(joined(Args{"-c", "in"}, args), 1, "", bch);
    // Both ends of each range pass, and so do values that aren't plain numbers, such as x and 2x.
    // Unlike -r, -e also takes its value after an equals sign.
    for (const Args& args : {Args{"-e", "x"}, Args{"-e5"}, Args{"-e=5"}, Args{"-e", "7"},
                             Args{"-e", "0"}, Args{"--rs", "3"}, Args{"-r", "0"}, Args{"-r4"},
                             Args{"-r2x"}, Args{"--rs-level", "4"}, Args{"-r", "-c"}})
        expect_past_parsing(joined(Args{"-l", "missing.ulvr"}, args));
}

TEST(Options, YearBounds)
{
    // The years just outside 1970..9999, then a negative one, a trailing blank and an empty value.
    // "-2024" is taken as the value, although it starts like an option.
    for (const char* year : {"1969", "10000", "0", "-2024", "2024 ", ""})
        expect_run({"-l", "a.ulvr", "-year", year}, 1, "",
                   std::string("ulvar: bad -year '") + year + "' (want a year, e.g. 2024)\n");
    expect_run({"-l", "a.ulvr", "-year=2024x"}, 1, "",
               "ulvar: bad -year '2024x' (want a year, e.g. 2024)\n");
    expect_run({"-l", "a.ulvr", "--year=1969"}, 1, "",
               "ulvar: bad -year '1969' (want a year, e.g. 2024)\n");
    // The two limits themselves are accepted, and so is a leading plus sign.
    for (const Args& args : {Args{"-year", "1970"}, Args{"-year", "9999"}, Args{"--year=2024"},
                             Args{"-year=+2024"}})
        expect_past_parsing(joined(Args{"-l", "missing.ulvr"}, args));
}

TEST(Options, DateErrorsQuoteTheText)
{
    // Starts with the quote that closes the refused text, so each expectation is the message head,
    // the text as typed, and this tail.
    const std::string tail = "' (want YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)\n";
    // 2023 isn't a leap year; the same day in 2024 is accepted at the end of this test.
    expect_run({"-l", "a", "-datestart", "2023-02-29"}, 1, "",
               "ulvar: bad -datestart '2023-02-29" + tail);
    // The separator may be a capital T or, as accepted below, a blank, but not a small t.
    expect_run({"-l", "a", "--datestart=2024-01-01t12:30:00"}, 1, "",
               "ulvar: bad -datestart '2024-01-01t12:30:00" + tail);
    expect_run({"-l", "a", "-dateend", "2024-1-01"}, 1, "", "ulvar: bad -dateend '2024-1-01" + tail);
    expect_run({"-l", "a", "--dateend=2024-04-31"}, 1, "", "ulvar: bad -dateend '2024-04-31" + tail);
    // One day before the earliest accepted date, 1970-01-01.
    expect_run({"-l", "a", "-dateend=1969-12-31"}, 1, "", "ulvar: bad -dateend '1969-12-31" + tail);
    // The value is the next argument whatever it looks like.
    expect_run({"-l", "a", "-datestart", "-h"}, 1, "", "ulvar: bad -datestart '-h" + tail);
    // Compress takes no filter but still validates the dates.
    expect_run({"-c", "in", "-dateend", "2024-01-01T24:00:00"}, 1, "",
               "ulvar: bad -dateend '2024-01-01T24:00:00" + tail);
    for (const Args& args : {Args{"-datestart", "2024-02-29"}, Args{"--dateend=2024-01-01 12:30:00"},
                             Args{"-datestart=1970-01-01"}})
        expect_past_parsing(joined(Args{"-l", "missing.ulvr"}, args));
}

TEST(Options, PolynomialIds)
{
    // Ids run from 1 to 82, which is hex 52. "poly=82" must therefore be read as decimal, since
    // hex 82 would be 130 and out of range, while "003a" can only be hex.
    for (const char* arg : {"poly=003a", "poly=0x3A", "poly=58", "poly=0052", "poly=0x52",
                            "poly=82", "poly=1", "-poly=0x01", "--poly=40"})
        expect_past_parsing({"-l", "missing.ulvr", arg});
    // quoted is what follows the first equals sign, so "poly=58=" is reported as '58='. 65594 is
    // 65536 + 58: cut to 16 bits it would pass as the valid id 58, so the range has to be checked
    // on the full number.
    const struct {
        const char* arg;
        const char* quoted;
    } refused[] = {
        {"poly=", ""},           {"poly=0x", "0x"},           {"poly=83", "83"},
        {"poly=0", "0"},         {"poly=-1", "-1"},           {"poly=0x10000", "0x10000"},
        {"poly=0x53", "0x53"},   {"poly=65594", "65594"},     {"--poly=zz", "zz"},
        {"-poly=5 8", "5 8"},    {"poly=58=", "58="},
    };
    for (const auto& c : refused)
        expect_run({"-c", "in", c.arg}, 1, "",
                   std::string("ulvar: unknown BCH polynomial '") + c.quoted +
                       "' (want an id 0001..0052, hex or decimal)\n");
}

TEST(Positionals, DoubleDashAndLoneDash)
{
    // Without "--", -l is the list mode and the line has no archive.
    expect_run({"-t", "-l"}, 1, "", "ulvar: -l needs an archive to list\n" + USAGE);
    expect_past_parsing({"-t", "--", "-l"});
    // After "--" neither argument is treated as an option: "-x" is the archive's name and "poly=0"
    // a selector, though before it both would be refused.
    expect_past_parsing({"--datestart=2024-01-01", "-l", "--", "-x", "poly=0"});
    // A lone "-" is a positional: as the archive, standard input (empty here).
    const std::string empty_input = "ulvar: - is not an ulvar archive (bad magic/version)\n";
    // Status 3 rather than 2: the input could be read, but holds no archive header.
    expect_run({"-l", "-"}, 3, "", empty_input);
    expect_run({"-", "-i"}, 3, "", empty_input);
    // Four positionals after "--" are too many for compress.
    expect_run({"-c", "--", "-a", "-b", "-c"}, 1, "", "ulvar: too many arguments\n" + USAGE);
}

TEST(Positionals, LastModeWins)
{
    // Decompress takes selectors after the destination; compress takes at
    // most two positionals, so the winner shows in the outcome.
    expect_past_parsing({"-c", "-d", "missing.ulvr", "dest", "sel"});
    expect_run({"-d", "-c", "missing.ulvr", "dest", "sel"}, 1, "",
               "ulvar: too many arguments\n" + USAGE);
    // -a with a single positional is a usage error, so getting past the scan shows that -l
    // replaced it. The next check swaps the two and gets that error.
    expect_past_parsing({"-a", "-l", "missing.ulvr"});
    expect_run({"-l", "-a", "missing.ulvr"}, 1, "",
               "ulvar: -a needs an archive and at least one file or directory\n" + USAGE);
}

TEST(Positionals, CountsPerMode)
{
    expect_run({"-c", "a", "b", "c"}, 1, "", "ulvar: too many arguments\n" + USAGE);
    expect_run({"-a", "arc.ulvr"}, 1, "",
               "ulvar: -a needs an archive and at least one file or directory\n" + USAGE);
    // Options such as -y don't count towards the two positionals that append needs.
    expect_run({"--append", "-y", "arc.ulvr"}, 1, "",
               "ulvar: -a needs an archive and at least one file or directory\n" + USAGE);
    // Every usage error says what is wrong, in one line before the usage.
    const struct {
        Args args;
        // The text between "ulvar: " and the usage. When a level option took a word without digits
        // and the input is then missing, the reason names that word: in "-c -e docs", docs went to
        // -e and nothing was left to archive.
        std::string reason;
    } reasons[] = {
        {{"-l"}, "-l needs an archive to list"},
        {{"-d", "-y", "-9", "--"}, "-d needs an archive to extract"},
        {{"-t"}, "-t needs an archive to test"},
        {{"-i"}, "-i needs an archive to inspect"},
        {{"--tree"}, "-tr needs an archive to draw"},
        {{"-c"}, "-c needs a file or directory to archive"},
        {{"-a"}, "-a needs an archive and at least one file or directory"},
        {{"-c", "-e", "docs"}, "-c needs a file or directory to archive (-e took 'docs' as its level)"},
        {{"-d", "--rs-level", "arc.ulvr"}, "-d needs an archive to extract (-r took 'arc.ulvr' as its level)"},
        {{"archive.ulvr"}, "no mode given (one of -c, -a, -d, -t, -l, -i, -tr)"},
        {{"archive.ulvr", "-9", "-e", "3"}, "no mode given (one of -c, -a, -d, -t, -l, -i, -tr)"},
        {{"-y"}, "no mode given (one of -c, -a, -d, -t, -l, -i, -tr)"},
    };
    for (const auto& c : reasons)
        expect_run(c.args, 1, "", "ulvar: " + c.reason + "\n" + USAGE);
    // A level with digits is a level, and the line then only lacks its input.
    expect_run({"-c", "-e", "5"}, 1, "", "ulvar: -c needs a file or directory to archive\n" + USAGE);
    // Surplus positionals of the reading modes are selectors, never an error.
    for (const char* mode : {"-d", "-t", "-l", "-i", "-tr"})
        expect_past_parsing({mode, "missing.ulvr", "x", "y", "z"});
}

}  // namespace
