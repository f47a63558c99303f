// The man pages ulvar(1) and ulvar-rescue(1): they render through groff with
// no warning, and every option (and verb) of each program's usage text, as
// the built program prints it with -h, appears in its page as typed, so the
// two cannot drift apart. The pages also carry the sections a reader looks
// for, the four exit statuses, and the examples of the whole life of an
// archive (archive, protect, verify, repair, salvage).
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "test_support.h"

namespace {

struct Page {
    const char* name;
    const char* binary;
};

void PrintTo(const Page& page, std::ostream* out)
{
    *out << page.name;
}

std::string page_path(const Page& page)
{
    return std::string(ULVAR_BUILD_DIR) + "/man/" + page.name;
}

// The page as a reader sees it: plain text, no hyphenation, lines long enough
// that no option is broken.
std::string render(const std::string& groff, const Page& page)
{
    RunResult run = run_program_capture(
        {groff, "-man", "-rHY=0", "-rLL=300n", "-Tutf8", "-P-cbou", page_path(page)});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

// The options of a usage text, and the poly= prefix.
std::set<std::string> usage_options_and_poly(const std::string& usage)
{
    std::set<std::string> options = usage_options(usage);
    if (usage.find("poly=") != std::string::npos)
        options.insert("poly=");
    return options;
}

// The verbs of a usage text: the word after each "ulvar-rescue " that is not
// an option.
std::set<std::string> usage_verbs(const std::string& usage)
{
    std::set<std::string> verbs;
    std::string verb;
    for (std::size_t at = find_rescue_verb(usage, 0, &verb); at != std::string::npos;
         at = find_rescue_verb(usage, at + std::string("ulvar-rescue ").size() + verb.size(), &verb))
        verbs.insert(verb);
    return verbs;
}

// The matchers below read the page's text and source in place of std::regex,
// whose libstdc++ code GCC 12 warns about in the sanitizer build.

bool is_word_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Whether word appears in text with no letter, digit or dash joined to it on
// either side.
bool has_word(const std::string& text, const std::string& word)
{
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at == 0 || !is_word_char(text[at - 1])) && (end == text.size() || !is_word_char(text[end])))
            return true;
    }
    return false;
}

// A section heading: capitals and spaces, two characters at least, the first
// a capital.
bool is_heading_line(std::string_view line)
{
    return line.size() >= 2 && line[0] >= 'A' && line[0] <= 'Z' &&
           line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ ") == std::string_view::npos;
}

// The text of one section: from its heading (a line of its own, at the left
// margin) to the next heading.
std::string section(const std::string& text, const std::string& heading)
{
    std::size_t start = text.find("\n" + heading + "\n");
    if (start == std::string::npos)
        return "";
    start += heading.size() + 2;
    const std::string rest = text.substr(start);
    for (std::size_t at = rest.find('\n'); at != std::string::npos;) {
        const std::size_t end = rest.find('\n', at + 1);
        if (end == std::string::npos)
            break;
        if (is_heading_line(std::string_view(rest).substr(at + 1, end - at - 1)))
            return rest.substr(0, at);
        at = end;
    }
    return rest;
}

// Whether a man page source line has a "-" that is not written "\-", once the
// special characters such as \(-> (which are no dashes) are taken out.
bool has_bare_dash(const std::string& line)
{
    std::string kept;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line.compare(at, 2, "\\(") == 0 && at + 4 <= line.size()) {
            at += 3;
            continue;
        }
        kept += line[at];
    }
    for (std::size_t at = kept.find('-'); at != std::string::npos; at = kept.find('-', at + 1))
        if (at == 0 || kept[at - 1] != '\\')
            return true;
    return false;
}

// Whether a line of text is status, indented, then more spaces and a capital.
bool describes_status(const std::string& text, const std::string& status)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find_first_not_of(' ');
        if (at == 0 || at == std::string::npos || line.compare(at, status.size(), status) != 0)
            continue;
        const std::size_t after = at + status.size();
        const std::size_t next = line.find_first_not_of(' ', after);
        if (next > after && next != std::string::npos && line[next] >= 'A' && line[next] <= 'Z')
            return true;
    }
    return false;
}

// Whether text has a crontab line for command: five fields of digits and
// stars, one space apart, then spaces and the command.
bool has_cron_line(const std::string& text, const std::string& command)
{
    auto is_field_char = [](char c) { return (c >= '0' && c <= '9') || c == '*'; };
    for (std::size_t at = text.find(command); at != std::string::npos; at = text.find(command, at + 1)) {
        std::size_t end = at;  // walks back from the command over the fields
        if (end == 0 || text[end - 1] != ' ')
            continue;
        while (end > 0 && text[end - 1] == ' ')
            --end;
        int fields = 0;
        while (fields < 5) {
            const std::size_t field_end = end;
            while (end > 0 && is_field_char(text[end - 1]))
                --end;
            if (end == field_end)
                break;
            if (++fields < 5) {
                if (end == 0 || text[end - 1] != ' ')
                    break;
                --end;
            }
        }
        if (fields == 5)
            return true;
    }
    return false;
}

class ManPage : public ::testing::TestWithParam<Page> {
protected:
    void SetUp() override
    {
        groff_ = find_in_path("groff");
        if (groff_.empty())
            GTEST_SKIP() << "groff is not installed (apt-get install groff-base)";
    }
    std::string groff_;
};

TEST_P(ManPage, RendersWithoutWarnings)
{
    RunResult run = run_program_capture({groff_, "-man", "-ww", "-z", "-Tutf8", page_path(GetParam())});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string text = read_file(page_path(GetParam()));
    EXPECT_EQ(text.find('@'), std::string::npos) << "an unfilled placeholder";

    // A bare "-" may render as a typographic hyphen, which a reader who copies
    // an option cannot type: every dash that starts an option or a word joined
    // by it is written "\-" (comment lines aside).
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (line.rfind(".\\\"", 0) == 0)
            continue;
        EXPECT_FALSE(has_bare_dash(line)) << GetParam().name << ":" << number << ": " << line;
    }
}

TEST_P(ManPage, NamesEveryOptionOfTheUsageText)
{
    RunResult help = run_program_capture({GetParam().binary, "-h"});
    ASSERT_EQ(help.status, 0);
    const std::set<std::string> options = usage_options_and_poly(help.out);
    ASSERT_GE(options.size(), 3u) << help.out;
    const std::string text = render(groff_, GetParam());
    for (const std::string& option : options)
        EXPECT_TRUE(has_word(text, option)) << GetParam().name << " lacks " << option;
    for (const std::string& verb : usage_verbs(help.out))
        EXPECT_TRUE(has_word(section(text, "COMMANDS"), verb)) << GetParam().name << " lacks verb " << verb;
}

TEST_P(ManPage, HasTheSectionsStatusesAndExamples)
{
    const std::string text = render(groff_, GetParam());
    for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                "WHAT SURVIVES DAMAGE", "EXAMPLES", "FILES", "SEE ALSO"})
        EXPECT_NE(section(text, heading), "") << GetParam().name << " lacks " << heading;

    const std::string statuses = section(text, "EXIT STATUS");
    for (const char* status : {"0", "1", "2", "3"})
        EXPECT_TRUE(describes_status(statuses, status))
            << GetParam().name << " does not describe status " << status;

    const std::string examples = section(text, "EXAMPLES");
    for (const char* command : {"ulvar -c ", "ulvar-rescue protect ", "ulvar-rescue verify ",
                                "ulvar-rescue repair ", "ulvar-rescue salvage "})
        EXPECT_NE(examples.find(command), std::string::npos) << GetParam().name << " has no example of "
                                                              << command;
    EXPECT_TRUE(has_cron_line(examples, "ulvar-rescue verify"))
        << GetParam().name << " shows no monthly verify";
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPage,
                         ::testing::Values(Page{"ulvar.1", ULVAR_BINARY},
                                           Page{"ulvar-rescue.1", ULVAR_RESCUE_BINARY}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             return name == "ulvar.1" ? std::string("ulvar") : std::string("ulvar_rescue");
                         });

}  // namespace
