// The bash completion, driven in bash as bash-completion drives it: the
// script is sourced, COMP_WORDS and COMP_CWORD are set, the completion
// function runs, and COMPREPLY is compared, sorted, with what a user should
// be offered. Stored paths come from the built ulvar listing a real archive;
// the options offered are checked against the programs' own usage texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string COMPLETION = std::string(ULVAR_SOURCE_DIR) + "/completion/ulvar.bash";

struct Reply {
    std::vector<std::string> words;  // sorted
    std::string err;
    int status = -1;
};

// Runs the completion function for the words typed, completing the last one.
Reply complete(const std::string& function, const std::vector<std::string>& words, const std::string& cwd)
{
    const std::string script =
        "source \"$1\" || exit 90\n"
        "fn=$2; shift 2\n"
        "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
        "COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
        "\"$fn\" || exit 91\n"
        "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done\n";
    std::vector<std::string> argv{"/bin/bash", "--norc", "--noprofile", "-c", script, "bash", COMPLETION, function};
    argv.insert(argv.end(), words.begin(), words.end());
    RunResult run = run_program_capture(argv, cwd);
    Reply reply;
    reply.status = run.status;
    reply.err = run.err;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        reply.words.push_back(line);
    std::sort(reply.words.begin(), reply.words.end());
    return reply;
}

using Words = std::vector<std::string>;

// A directory with an archive of a small tree (a space in one stored path,
// a subdirectory), a second archive, a record, a plain file and a directory.
class Completion : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dir(dir_ / "photos/sub");
        make_dir(dir_ / "restore");
        write_file(dir_ / "photos/a.jpg", std::string("a"));
        write_file(dir_ / "photos/b c.txt", std::string("b"));
        write_file(dir_ / "photos/sub/d.txt", std::string("d"));
        // Listed as we\\ird and tab\011, offered as stored.
        write_file(dir_ / "photos/we\\ird", std::string("s"));
        write_file(dir_ / "photos/tab\t", std::string("t"));
        write_file(dir_ / "notes.txt", std::string("n"));
        RunResult create = run_ulvar({"-c", "-y", "photos/", "backup.ulvr"}, dir_.path());
        ASSERT_EQ(create.status, 0) << create.err;
        write_file(dir_ / "other.ulvr", read_bytes(dir_ / "backup.ulvr"));
        write_file(dir_ / "backup.ulvr.parity", std::string("record"));
    }

    Reply ulvar(Words typed) const
    {
        typed.insert(typed.begin(), ULVAR_BINARY);
        return complete("_ulvar", typed, dir_.path());
    }
    Reply rescue(Words typed) const
    {
        typed.insert(typed.begin(), "ulvar-rescue");
        return complete("_ulvar_rescue", typed, dir_.path());
    }

    TempDir dir_;
};

struct Case {
    Words typed;     // after the program name; the last word is completed
    Words offered;   // sorted
};

// Offered exactly c.offered, quietly.
void expect_offered(const Reply& reply, const Case& c)
{
    std::string typed;
    for (const auto& w : c.typed)
        typed += "[" + w + "]";
    EXPECT_EQ(reply.status, 0) << typed;
    EXPECT_EQ(reply.err, "") << typed;
    EXPECT_EQ(reply.words, c.offered) << typed;
}

const Words ARCHIVES{"backup.ulvr", "other.ulvr", "photos", "restore"};
const Words DIRS{"photos", "restore"};
const Words EVERYTHING{"backup.ulvr", "backup.ulvr.parity", "notes.txt", "other.ulvr", "photos", "restore"};

TEST_F(Completion, UlvarOffersWhatEachPositionTakes)
{
    const std::vector<Case> cases{
        // Nothing typed yet: the modes.
        {{""}, {"-a", "-c", "-d", "-i", "-l", "-t", "-tr"}},
        // Options by prefix, long and short.
        {{"--no"}, {"--no-clobber"}},
        {{"-t", "-dat"}, {"-dateend", "-datestart"}},
        {{"po"}, {"poly="}},
        // Values of the level options; none for dates.
        {{"-e", ""}, {"0", "1", "2", "3", "4", "5", "6", "7"}},
        {{"-c", "--rs-level", ""}, {"0", "1", "2", "3", "4"}},
        {{"-l", "-datestart", ""}, {}},
        // Where an archive is expected: .ulvr files and directories.
        {{"-t", ""}, ARCHIVES},
        {{"-l", "o"}, {"other.ulvr"}},
        {{"-a", ""}, ARCHIVES},
        {{"-d", "-y", ""}, ARCHIVES},
        // -c: the input is any file or directory, the output an archive.
        {{"-c", ""}, EVERYTHING},
        {{"-c", "notes.txt", ""}, ARCHIVES},
        {{"-c", "notes.txt", "x.ulvr", ""}, {}},
        // -a: anything to add after the archive.
        {{"-a", "backup.ulvr", "n"}, {"notes.txt"}},
        // -d: the destination is a directory.
        {{"-d", "backup.ulvr", ""}, DIRS},
        // Stored paths, one directory level at a time, quoted for the shell.
        {{"-t", "backup.ulvr", ""}, {"photos/"}},
        {{"-t", "backup.ulvr", "photos/"},
         {"$'photos/tab\\t'", "photos/", "photos/a.jpg", "photos/b\\ c.txt", "photos/sub/", "photos/we\\\\ird"}},
        {{"-t", "backup.ulvr", "photos/we\\\\"}, {"photos/we\\\\ird"}},
        {{"-t", "backup.ulvr", "photos/b"}, {"photos/b\\ c.txt"}},
        {{"-t", "backup.ulvr", "photos/b\\ "}, {"photos/b\\ c.txt"}},
        {{"-d", "backup.ulvr", "restore", "ph"}, {"photos/"}},
        {{"-i", "backup.ulvr", "photos/s"}, {"photos/sub/"}},
        {{"-tr", "backup.ulvr", "photos/sub/"}, {"photos/sub/", "photos/sub/d.txt"}},
        // Options and their values between the words do not shift positions.
        {{"-e", "3", "-l", "-y", "backup.ulvr", "photos/s"}, {"photos/sub/"}},
        {{"-l", "--", "backup.ulvr", "photos/a"}, {"photos/a.jpg"}},
        // After "--" a word that begins with "-" is an argument, not an option.
        {{"-t", "--", "-"}, {}},
        // Not an archive, or missing: nothing, quietly.
        {{"-t", "notes.txt", ""}, {}},
        {{"-l", "missing.ulvr", ""}, {}},
        {{"-t", "photos", ""}, {}},
    };
    for (const Case& c : cases)
        expect_offered(ulvar(c.typed), c);
}

TEST_F(Completion, UlvarOffersEveryOptionOfItsUsage)
{
    Reply reply = ulvar({"-"});
    ASSERT_EQ(reply.status, 0);
    std::set<std::string> offered(reply.words.begin(), reply.words.end());
    RunResult help = run_ulvar({"-h"});
    for (const std::string& option : usage_options(help.out))
        EXPECT_TRUE(offered.count(option)) << option << " is not offered";
    for (const char* long_form : {"--compress", "--append", "--decompress", "--list", "--test", "--inspect",
                                  "--tree", "--force", "--no-clobber", "--rs-level", "--ecc", "--datestart",
                                  "--dateend", "--year"})
        EXPECT_TRUE(offered.count(long_form)) << long_form << " is not offered";
}

TEST_F(Completion, RescueOffersVerbsAndTheirArguments)
{
    const std::vector<Case> cases{
        {{""}, {"protect", "repair", "salvage", "verify"}},
        {{"re"}, {"repair"}},
        {{"-"}, {"--help", "--version", "-h"}},
        {{"protect", "-s", ""}, {"1024", "16384", "2048", "32768", "4096", "512", "65536", "8192"}},
        {{"protect", "-p", ""}, {}},
        {{"protect", "-p", "7", ""}, ARCHIVES},
        {{"protect", "-o", ""}, {"backup.ulvr.parity", "photos", "restore"}},
        {{"verify", ""}, ARCHIVES},
        {{"verify", "-R", ""}, {"backup.ulvr.parity", "photos", "restore"}},
        {{"verify", "backup.ulvr", ""}, {}},
        {{"repair", "-o", ""}, ARCHIVES},
        {{"repair", "-R", "backup.ulvr.parity", "b"}, {"backup.ulvr"}},
        {{"salvage", "backup.ulvr", ""}, ARCHIVES},
        {{"salvage", "backup.ulvr", "out.ulvr", ""}, {}},
        {{"unknown", ""}, {}},
    };
    for (const Case& c : cases)
        expect_offered(rescue(c.typed), c);
}

// Each verb offers exactly the options its usage line shows.
TEST_F(Completion, RescueOptionsMatchItsUsage)
{
    RunResult help = run_program_capture({ULVAR_RESCUE_BINARY, "-h"});
    ASSERT_EQ(help.status, 0);
    std::istringstream lines(help.out);
    int verbs = 0;
    for (std::string line; std::getline(lines, line);) {
        std::string verb;
        const std::size_t at = find_rescue_verb(line, 0, &verb);
        if (at == std::string::npos)
            continue;
        ++verbs;
        const std::size_t options_at = at + std::string("ulvar-rescue ").size() + verb.size();
        std::set<std::string> wanted = usage_options(line.substr(options_at));
        Reply reply = rescue({verb, "-"});
        EXPECT_EQ(std::set<std::string>(reply.words.begin(), reply.words.end()), wanted) << verb;
    }
    EXPECT_EQ(verbs, 4) << help.out;
}

}  // namespace
