// The man pages ulvar(1) and ulvar-rescue(1): they render through groff with
// no warning, and every option (and verb) of each program's usage text, as
// the built program prints it with -h, appears in its page as typed, so the
// two cannot drift apart. The pages also carry the sections a reader looks
// for, the four exit statuses, and the examples of the whole life of an
// archive (archive, protect, verify, repair, salvage).
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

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
    const std::regex verb(R"(ulvar-rescue ([a-z]+))");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), verb); it != std::sregex_iterator(); ++it)
        verbs.insert((*it)[1]);
    return verbs;
}

bool has_word(const std::string& text, const std::string& word)
{
    std::string escaped = std::regex_replace(word, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return std::regex_search(text, std::regex("(^|[^A-Za-z0-9-])" + escaped + "($|[^A-Za-z0-9-])"));
}

// The text of one section: from its heading (a line of its own, at the left
// margin) to the next heading.
std::string section(const std::string& text, const std::string& heading)
{
    std::size_t start = text.find("\n" + heading + "\n");
    if (start == std::string::npos)
        return "";
    start += heading.size() + 2;
    std::smatch next;
    std::string rest = text.substr(start);
    if (std::regex_search(rest, next, std::regex("\n[A-Z][A-Z ]+\n")))
        return rest.substr(0, static_cast<std::size_t>(next.position(0)));
    return rest;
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
    const std::regex bare_dash(R"((^|[^\\])-)");
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (line.rfind(".\\\"", 0) == 0)
            continue;
        // Special characters such as \(-> are no dashes.
        line = std::regex_replace(line, std::regex(R"(\\\(..)"), "");
        EXPECT_FALSE(std::regex_search(line, bare_dash)) << GetParam().name << ":" << number << ": " << line;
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
        EXPECT_TRUE(std::regex_search(statuses, std::regex(std::string("(^|\n) +") + status + " +[A-Z]")))
            << GetParam().name << " does not describe status " << status;

    const std::string examples = section(text, "EXAMPLES");
    for (const char* command : {"ulvar -c ", "ulvar-rescue protect ", "ulvar-rescue verify ",
                                "ulvar-rescue repair ", "ulvar-rescue salvage "})
        EXPECT_NE(examples.find(command), std::string::npos) << GetParam().name << " has no example of "
                                                              << command;
    EXPECT_TRUE(std::regex_search(examples, std::regex(R"([0-9*]+ [0-9*]+ [0-9*]+ [0-9*]+ [0-9*]+ +ulvar-rescue verify)")))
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
