// What a user installs: `cmake --install` of the build tree (into a prefix,
// and staged through DESTDIR as packaging does) gives exactly the two
// programs, their uncompressed man pages and the bash completion, and the
// installed programs behave as the built ones. ulvar-rescue's --version and
// -h print to stdout, exit 0, and the version is the one of CMake's project().
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The version written once, in the top-level project() call: the digits and
// dots after "project(ulvar VERSION ", the first of them a digit.
std::string project_version()
{
    const std::string cmake = read_file(std::string(ULVAR_SOURCE_DIR) + "/CMakeLists.txt");
    const std::string call = "project(ulvar VERSION ";
    for (std::size_t at = cmake.find(call); at != std::string::npos; at = cmake.find(call, at + 1)) {
        const std::size_t start = at + call.size();
        if (start < cmake.size() && cmake[start] >= '0' && cmake[start] <= '9')
            return cmake.substr(start, cmake.find_first_not_of("0123456789.", start) - start);
    }
    return "";
}

// Every non-directory below root, as paths relative to it, sorted.
std::vector<std::string> files_below(const std::string& root)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory())
            files.push_back(fs::relative(entry.path(), root).string());
    std::sort(files.begin(), files.end());
    return files;
}

mode_t mode_of(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

}  // namespace

TEST(RescueVersionAndHelp, PrintToStdoutAndSucceed)
{
    const std::string version = project_version();
    ASSERT_FALSE(version.empty()) << "no project(ulvar VERSION ...) in CMakeLists.txt";

    RunResult run = run_program_capture({ULVAR_RESCUE_BINARY, "--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "ulvar-rescue " + version + "\n");
    EXPECT_EQ(run.err, "");

    RunResult help = run_program_capture({ULVAR_RESCUE_BINARY, "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: ulvar-rescue ", 0), 0u) << help.out;
    for (const char* verb : {"protect", "verify", "repair", "salvage"})
        EXPECT_NE(help.out.find(std::string("ulvar-rescue ") + verb), std::string::npos) << verb;

    RunResult long_help = run_program_capture({ULVAR_RESCUE_BINARY, "--help"});
    EXPECT_EQ(long_help.status, 0);
    EXPECT_EQ(long_help.out, help.out);
    EXPECT_EQ(long_help.err, "");

    // Without arguments the same text is a usage error, on stderr.
    RunResult bare = run_program_capture({ULVAR_RESCUE_BINARY});
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(bare.err, help.out);
}

struct InstallCase {
    const char* name;
    bool staged;  // DESTDIR=<tmp>/stage with prefix /usr, as a package build does
};

class Install : public ::testing::TestWithParam<InstallCase> {};

TEST_P(Install, GivesTheProgramsPagesAndCompletion)
{
    TempDir dir;
    std::string root;
    RunResult run;
    if (GetParam().staged) {
        root = dir / "stage/usr";
        run = run_program_capture({"/usr/bin/env", "DESTDIR=" + (dir / "stage"), ULVAR_CMAKE_COMMAND,
                                   "--install", ULVAR_BUILD_DIR, "--prefix", "/usr"});
    } else {
        root = dir / "prefix";
        run = run_program_capture({ULVAR_CMAKE_COMMAND, "--install", ULVAR_BUILD_DIR, "--prefix", root});
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const std::vector<std::string> expected{
        "bin/ulvar",
        "bin/ulvar-rescue",
        "share/bash-completion/completions/ulvar",
        "share/bash-completion/completions/ulvar-rescue",
        "share/man/man1/ulvar-rescue.1",
        "share/man/man1/ulvar.1",
    };
    // Nothing else is installed, and a staged install stays below DESTDIR.
    const std::string top = GetParam().staged ? dir / "stage" : root;
    std::vector<std::string> wanted;
    for (const auto& file : expected)
        wanted.push_back((GetParam().staged ? "usr/" : "") + file);
    EXPECT_EQ(files_below(top), wanted);

    for (const char* program : {"bin/ulvar", "bin/ulvar-rescue"})
        EXPECT_EQ(mode_of(root + "/" + program), 0755u) << program;

    // Pages are installed uncompressed, with the version filled in.
    const std::string version = project_version();
    for (const char* page : {"ulvar.1", "ulvar-rescue.1"}) {
        std::string text = read_file(root + "/share/man/man1/" + page);
        EXPECT_EQ(mode_of(root + "/share/man/man1/" + page), 0644u) << page;
        EXPECT_EQ(text.rfind(".\\\"", 0), 0u) << page << " does not start as a man(7) source";
        EXPECT_NE(text.find("\"ulvar " + version + "\""), std::string::npos) << page;
        EXPECT_EQ(text.find('@'), std::string::npos) << page << " has an unfilled placeholder";
        EXPECT_EQ(text, read_file(std::string(ULVAR_BUILD_DIR) + "/man/" + page)) << page;
    }

    const std::string completion = read_file(std::string(ULVAR_SOURCE_DIR) + "/completion/ulvar.bash");
    for (const char* command : {"ulvar", "ulvar-rescue"})
        EXPECT_EQ(read_file(root + "/share/bash-completion/completions/" + command), completion) << command;

    // The installed programs are the built ones.
    RunResult installed_help = run_program_capture({root + "/bin/ulvar", "-h"});
    RunResult built_help = run_ulvar({"-h"});
    EXPECT_EQ(installed_help.status, 0);
    EXPECT_EQ(installed_help.out, built_help.out);
    RunResult installed_version = run_program_capture({root + "/bin/ulvar-rescue", "--version"});
    EXPECT_EQ(installed_version.status, 0);
    EXPECT_EQ(installed_version.out, "ulvar-rescue " + version + "\n");

    // And they work from there: a round trip through an archive.
    make_dir(dir / "in");
    write_file(dir / "in/a.txt", std::string("installed\n"));
    RunResult create = run_program_capture({root + "/bin/ulvar", "-c", "-y", "in", "a.ulvr"}, dir.path());
    ASSERT_EQ(create.status, 0) << create.err;
    RunResult extract =
        run_program_capture({root + "/bin/ulvar", "-d", "-y", "a.ulvr", "out"}, dir.path());
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(read_file(dir / "out/in/a.txt"), "installed\n");
}

INSTANTIATE_TEST_SUITE_P(Trees, Install,
                         ::testing::Values(InstallCase{"prefix", false}, InstallCase{"destdir", true}),
                         [](const auto& info) { return std::string(info.param.name); });
