// Input collection: stored-path derivation, the sort, the walk (links,
// loops, special files) and the final pass (the archive itself, unreadable
// files), with the exact messages on stderr.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/fs_messages.h"
#include "fs/input_list.h"
#include "recording_reporter.h"
#include "test_support.h"
#include "util/alloc.h"

namespace {

struct Collected {
    int status = 0;
    std::size_t dropped = 0;
    std::vector<std::string> stored;  // in list order
    std::vector<std::string> sources;
    InputList list;
    std::string err;
};

Collected collect(const std::vector<std::string>& inputs, const char* exclusion = nullptr,
                  const char* label = "the output file")
{
    std::vector<const char*> names;
    for (const auto& input : inputs)
        names.push_back(input.c_str());
    Collected result;
    testing::internal::CaptureStderr();
    RunStatus run;
    result.status = collect_inputs(names.data(), names.size(), exclusion, label, &result.list,
                                   &result.dropped, fs_reporter(&run));
    result.err = testing::internal::GetCapturedStderr();
    for (const auto& item : result.list.items) {
        result.stored.push_back(item.stored_path);
        result.sources.push_back(item.source_path);
    }
    return result;
}

std::string real_path(const std::string& path)
{
    char buffer[PATH_MAX];
    EXPECT_NE(realpath(path.c_str(), buffer), nullptr);
    return buffer;
}

using Strings = std::vector<std::string>;

class CollectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        program_name = "ulvar";
        root_ = real_path(temp_.path());
    }
    std::string at(const std::string& name) const { return root_ + "/" + name; }

    TempDir temp_;
    std::string root_;  // temp_ with links resolved, so that sources compare exactly
};

}  // namespace

TEST(CompareByStoredPath, UnsignedBytesAndPrefixFirst)
{
    auto item = [](std::string path) {
        InputItem i;
        i.stored_path = std::move(path);
        return i;
    };
    EXPECT_LT(compare_by_stored_path(item("ab"), item("abc")), 0);
    EXPECT_GT(compare_by_stored_path(item("abc"), item("ab")), 0);
    EXPECT_EQ(compare_by_stored_path(item("d/a"), item("d/a")), 0);
    EXPECT_LT(compare_by_stored_path(item(""), item("a")), 0);
    // Bytes above 0x7f sort after ASCII (unsigned), whatever char's sign.
    EXPECT_GT(compare_by_stored_path(item("\xc3\xa9"), item("z")), 0);
    EXPECT_LT(compare_by_stored_path(item("d/a-b"), item("d/a.txt")), 0);
    EXPECT_LT(compare_by_stored_path(item("d/a.txt"), item("d/a/")), 0);
    // A zero byte inside a name still compares as a byte.
    EXPECT_LT(compare_by_stored_path(item(std::string("a\0b", 3)), item("a\x01")), 0);
}

// Long lists are sorted in pieces on the threads and merged: the result is
// still the one stable sort, equal paths in the order they came in. The
// lengths cross the piece boundaries (one piece, several, an odd count).
TEST(SortByStoredPath, LongListsGiveTheStableSortOnEveryThread)
{
    std::mt19937 random(11);
    for (std::size_t count : {0u, 1u, 1023u, 3000u, 7777u, 20000u, 33333u}) {
        std::vector<InputItem> items(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Few distinct paths, so that ties are everywhere; some a prefix of others.
            const unsigned key = random() % 500;
            items[i].stored_path = "d" + std::to_string(key % 7) + (key % 3 == 0 ? "" : "/f" + std::to_string(key));
            items[i].source_path = std::to_string(i);  // where it came in
        }
        std::vector<InputItem> expected = items;
        std::stable_sort(expected.begin(), expected.end(), [](const InputItem& a, const InputItem& b) {
            return compare_by_stored_path(a, b) < 0;
        });
        sort_by_stored_path(&items);
        ASSERT_EQ(items.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(items[i].stored_path, expected[i].stored_path) << count << " at " << i;
            ASSERT_EQ(items[i].source_path, expected[i].source_path) << count << " at " << i;
        }
    }
}

TEST_F(CollectTest, WalkedTreeSortsByteWise)
{
    make_dir(at("d/a"));
    write_file(at("d/a-b"), "1");
    write_file(at("d/a.txt"), "2");
    write_file(at("d/a/c"), "3");
    Collected c = collect({at("d")});
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(c.stored, (Strings{"d/", "d/a-b", "d/a.txt", "d/a/", "d/a/c"}));
    EXPECT_EQ(c.sources, (Strings{at("d"), at("d/a-b"), at("d/a.txt"), at("d/a"), at("d/a/c")}));
    EXPECT_EQ(c.dropped, 0u);
    EXPECT_EQ(c.err, "");
}

TEST_F(CollectTest, DirectoryStoredUnderItsLastComponentHoweverSpelled)
{
    make_dir(at("photos/2024"));
    write_file(at("photos/2024/a.jpg"), "jpeg");
    write_file(at("photos/.hidden"), "");
    Strings expected{"photos/", "photos/.hidden", "photos/2024/", "photos/2024/a.jpg"};
    std::string saved = real_path(".");
    ASSERT_EQ(chdir(root_.c_str()), 0);
    for (const std::string& input : Strings{"photos", "photos/", "./photos//", "x/../photos", at("photos")}) {
        if (input == "x/../photos")
            make_dir(at("x"));
        Collected c = collect({input});
        ASSERT_EQ(c.status, 0) << input << c.err;
        EXPECT_EQ(c.stored, expected) << input;
        EXPECT_EQ(c.sources.front(), at("photos")) << input;
        EXPECT_EQ(c.sources.back(), at("photos/2024/a.jpg")) << input;
    }
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

TEST_F(CollectTest, FilesStoredUnderTheirLastComponentSameNamesKept)
{
    make_dir(at("docs"));
    make_dir(at("a"));
    make_dir(at("b"));
    write_file(at("docs/report.txt"), "r");
    write_file(at("a/x.txt"), "from a");
    write_file(at("b/x.txt"), "from b");
    Collected c = collect({at("docs/report.txt")});
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(c.stored, (Strings{"report.txt"}));
    EXPECT_EQ(c.sources, (Strings{at("docs/report.txt")}));

    // Same stored path twice; the sort keeps the command-line order.
    for (auto order : {Strings{"a", "b"}, Strings{"b", "a"}}) {
        Collected two = collect({at(order[0] + "/x.txt"), at(order[1] + "/x.txt")});
        ASSERT_EQ(two.status, 0);
        EXPECT_EQ(two.stored, (Strings{"x.txt", "x.txt"}));
        EXPECT_EQ(two.sources, (Strings{at(order[0] + "/x.txt"), at(order[1] + "/x.txt")}));
    }
}

TEST_F(CollectTest, ItemsCarryModeAndTime)
{
    make_dir(at("d"));
    write_file(at("d/f"), "x");
    ASSERT_EQ(chmod(at("d").c_str(), 0750), 0);
    ASSERT_EQ(chmod(at("d/f").c_str(), 04711), 0);
    timeval times[2] = {{1600000000, 0}, {1234567890, 0}};
    ASSERT_EQ(utimes(at("d/f").c_str(), times), 0);
    Collected c = collect({at("d")});
    ASSERT_EQ(c.status, 0);
    ASSERT_EQ(c.list.items.size(), 2u);
    const InputItem& dir = c.list.items[0];
    const InputItem& file = c.list.items[1];
    EXPECT_TRUE(dir.is_dir);
    EXPECT_EQ(dir.mode, 0750u);
    EXPECT_FALSE(file.is_dir);
    EXPECT_EQ(file.mode, 04711u);
    EXPECT_EQ(file.mtime, 1234567890);
}

TEST_F(CollectTest, EmptyDirectoryIsOneItem)
{
    make_dir(at("empty"));
    Collected c = collect({at("empty")});
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(c.stored, (Strings{"empty/"}));
}

TEST_F(CollectTest, CommandLineInputsThatCannotBeUsed)
{
    write_file(at("good"), "g");
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    std::string missing = at("missing");

    // A missing input stops everything at once, whatever follows.
    Collected c = collect({missing, at("good")});
    EXPECT_EQ(c.status, -1);
    EXPECT_EQ(c.err, "ulvar: cannot stat " + missing + ": No such file or directory\n");
    EXPECT_TRUE(c.stored.empty());

    Collected fifo = collect({at("fifo")});
    EXPECT_EQ(fifo.status, -1);
    EXPECT_EQ(fifo.err, "ulvar: " + at("fifo") + " is not a regular file or directory\n");

    // The root has no name to store it under.
    for (const char* root : {"/", "//", "/..", "/tmp/.."}) {
        Collected r = collect({root});
        EXPECT_EQ(r.status, -1) << root;
        EXPECT_EQ(r.err, std::string("ulvar: cannot archive the root directory ") + root + "\n");
        EXPECT_TRUE(r.stored.empty());
    }
}

TEST_F(CollectTest, InputThatResolvesLongIsCollected)
{
    // Beyond the 260 bytes that once bounded a resolved input.
    std::string deep = root_;
    while (deep.size() < 300)
        deep += "/" + std::string(50, 'n');
    make_dir(deep);
    write_file(deep + "/f", "f");
    Collected c = collect({deep});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    const std::string name(50, 'n');
    EXPECT_EQ(c.stored, (Strings{name + "/", name + "/f"}));
    EXPECT_EQ(c.sources, (Strings{deep, deep + "/f"}));
}

TEST_F(CollectTest, WalkSkipsSpecialFilesAndFollowsLinks)
{
    make_dir(at("d"));
    make_dir(at("elsewhere/inner"));
    write_file(at("elsewhere/inner/deep.txt"), "deep");
    write_file(at("target.txt"), "target");
    ASSERT_EQ(mkfifo(at("d/pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink(at("target.txt").c_str(), at("d/file-link").c_str()), 0);
    ASSERT_EQ(symlink(at("elsewhere").c_str(), at("d/dir-link").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("d/dangling").c_str()), 0);
    Collected c = collect({at("d")});
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(c.stored, (Strings{"d/", "d/dir-link/", "d/dir-link/inner/",
                                 "d/dir-link/inner/deep.txt", "d/file-link"}));
    EXPECT_EQ(c.sources[4], at("d/file-link"));
    // The dangling link is a file that could not be stored; the FIFO is no
    // file to store.
    EXPECT_EQ(c.dropped, 1u);
    // Listing order is the file system's; compare the set of lines.
    EXPECT_NE(c.err.find("ulvar: skipping special file " + at("d/pipe") + "\n"), std::string::npos);
    EXPECT_NE(c.err.find("ulvar: cannot stat " + at("d/dangling") + ": No such file or directory\n"),
              std::string::npos);
    EXPECT_EQ(std::count(c.err.begin(), c.err.end(), '\n'), 2);
}

TEST_F(CollectTest, LinkLoopsAreSkippedNotFollowedForEver)
{
    make_dir(at("d/sub"));
    write_file(at("d/sub/f"), "f");
    ASSERT_EQ(symlink("..", at("d/sub/up").c_str()), 0);     // back to d
    ASSERT_EQ(symlink(".", at("d/sub/self").c_str()), 0);    // sub itself
    Collected c = collect({at("d")});
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(c.stored, (Strings{"d/", "d/sub/", "d/sub/f"}));
    EXPECT_EQ(c.dropped, 0u);
    // Links are walked in stored-path order: the messages come in that order.
    EXPECT_EQ(c.err, "ulvar: skipping " + at("d/sub/self") + " (directory loop)\n" +
                         "ulvar: skipping " + at("d/sub/up") + " (directory loop)\n");

    // A command-line input that is itself a link into a loop.
    ASSERT_EQ(symlink(at("d").c_str(), at("d-link").c_str()), 0);
    Collected via_link = collect({at("d-link")});
    ASSERT_EQ(via_link.status, 0);
    EXPECT_EQ(via_link.stored, (Strings{"d-link/", "d-link/sub/", "d-link/sub/f"}));
}

// A directory is walked once: a link to one that was walked already is
// skipped, and a real directory is stored under its own name even when a
// link to it comes first.
TEST_F(CollectTest, EachDirectoryIsWalkedOnce)
{
    make_dir(at("d/real/inner"));
    write_file(at("d/real/inner/x"), "x");
    make_dir(at("shared"));
    write_file(at("shared/s"), "s");
    ASSERT_EQ(symlink("real", at("d/a-link").c_str()), 0);         // sorts before real
    ASSERT_EQ(symlink("../real/inner", at("d/real/deep").c_str()), 0);
    ASSERT_EQ(symlink(at("shared").c_str(), at("d/one").c_str()), 0);
    ASSERT_EQ(symlink(at("shared").c_str(), at("d/real/two").c_str()), 0);
    Collected c = collect({at("d")});
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(c.stored, (Strings{"d/", "d/one/", "d/one/s", "d/real/", "d/real/inner/",
                                 "d/real/inner/x"}));
    EXPECT_EQ(c.dropped, 0u);
    EXPECT_EQ(c.err, "ulvar: skipping " + at("d/a-link") + " (directory already walked)\n" +
                         "ulvar: skipping " + at("d/real/deep") + " (directory already walked)\n" +
                         "ulvar: skipping " + at("d/real/two") + " (directory already walked)\n");
}

TEST_F(CollectTest, FinalPassDropsTheArchiveBySpellingAndByIdentity)
{
    make_dir(at("dir/sub"));
    write_file(at("dir/a.txt"), "a");
    write_file(at("dir/out.ulvr"), "old archive");
    write_file(at("dir/sub/z"), "z");
    ASSERT_EQ(link(at("dir/out.ulvr").c_str(), at("dir/sub/hard-link").c_str()), 0);
    ASSERT_EQ(symlink("../out.ulvr", at("dir/sub/soft-link").c_str()), 0);

    struct Case {
        std::string exclusion;
    } cases[] = {{at("dir/out.ulvr")}, {at("dir/./out.ulvr")}, {at("dir/sub/../out.ulvr")},
                 {at("dir/sub/soft-link")}};
    for (const auto& k : cases) {
        Collected c = collect({at("dir")}, k.exclusion.c_str(), "the archive");
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(c.stored, (Strings{"dir/", "dir/a.txt", "dir/sub/", "dir/sub/z"})) << k.exclusion;
        EXPECT_EQ(c.dropped, 3u) << k.exclusion;
        EXPECT_EQ(c.err, "ulvar: skipping " + at("dir/out.ulvr") + " (it is the archive)\n" +
                             "ulvar: skipping " + at("dir/sub/hard-link") + " (it is the archive)\n" +
                             "ulvar: skipping " + at("dir/sub/soft-link") + " (it is the archive)\n")
            << k.exclusion;
    }

    // An archive that does not exist yet is dropped only by its spelling.
    Collected none = collect({at("dir")}, at("dir/new.ulvr").c_str());
    EXPECT_EQ(none.dropped, 0u);
    EXPECT_EQ(none.stored.size(), 7u);
    // Without an exclusion path nothing is dropped.
    Collected plain = collect({at("dir")});
    EXPECT_EQ(plain.dropped, 0u);
    EXPECT_EQ(plain.stored.size(), 7u);
}

TEST_F(CollectTest, FinalPassDropsUnreadableFiles)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permission bits do not stop root (covered end to end as another user)";
    make_dir(at("d/locked"));
    write_file(at("d/secret"), "s");
    write_file(at("d/open"), "o");
    write_file(at("d/locked/inside"), "i");
    ASSERT_EQ(chmod(at("d/secret").c_str(), 0), 0);
    ASSERT_EQ(chmod(at("d/locked").c_str(), 0), 0);
    Collected c = collect({at("d")});
    ASSERT_EQ(c.status, 0);
    // The unlistable directory keeps its item, and counts: what it holds
    // could not be stored.
    EXPECT_EQ(c.stored, (Strings{"d/", "d/locked/", "d/open"}));
    EXPECT_EQ(c.dropped, 2u);
    EXPECT_NE(c.err.find("ulvar: cannot open directory " + at("d/locked") + ": Permission denied\n"),
              std::string::npos);
    EXPECT_NE(c.err.find("ulvar: skipping unreadable " + at("d/secret") + ": Permission denied\n"),
              std::string::npos);
    ASSERT_EQ(chmod(at("d/locked").c_str(), 0700), 0);
}

TEST(InputList, FreeLeavesItEmpty)
{
    InputList list;
    add_input(&list, "/a", "a", false, 0644, 1);
    add_input(&list, "/b/", "b/", true, 0755, 2);
    ASSERT_EQ(list.items.size(), 2u);
    EXPECT_EQ(list.items[1].stored_path, "b/");
    EXPECT_TRUE(list.items[1].is_dir);
    EXPECT_EQ(list.items[1].mode, 0755u);
    free_input_list(&list);
    EXPECT_TRUE(list.items.empty());
    EXPECT_EQ(list.items.capacity(), 0u);
}

// A directory whose stored path would pass the format's 65535 bytes is
// skipped with its subtree, and counted; everything above it is collected.
TEST_F(CollectTest, StoredPathTooLongForTheFormatIsSkippedAndCounted)
{
    const std::string component(250, 'q');
    make_dir(at("d"));
    const std::string relative = make_deep_dirs(at("d"), component, 270 * 251);
    std::string fits;  // the deepest directory whose stored path fits
    for (int level = 0; level < 261; ++level)
        fits += component + "/";
    write_file_below(at("d"), fits + "f", "f");
    write_file_below(at("d"), relative + "bottom", "b");
    Collected c = collect({at("d")});
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(c.dropped, 1u);
    ASSERT_EQ(c.stored.size(), 1u + 261u + 1u);  // d/, 261 levels, f
    EXPECT_EQ(c.stored.back(), "d/" + fits + "f");
    EXPECT_EQ(c.stored.back().size(), 65514u);
    EXPECT_EQ(c.err, "ulvar: skipping " + at("d/" + fits + component) +
                         " (stored path longer than 65535 bytes)\n");
}

// Collection prints nothing itself: what it leaves out is told to the
// reporter, in the order the lines are to come, with the detail beside it.
TEST_F(CollectTest, WhatIsLeftOutIsToldNotPrinted)
{
    make_dir(at("d/sub"));
    write_file(at("d/sub/f"), "f");
    ASSERT_EQ(symlink(".", at("d/sub/self").c_str()), 0);
    ASSERT_EQ(mkfifo(at("d/sub/pipe").c_str(), 0600), 0);
    write_file(at("d/archive.ulvr"), "the archive");
    const char* inputs[] = {nullptr, nullptr};
    const std::string d = at("d"), missing = at("missing");
    inputs[0] = d.c_str();
    inputs[1] = missing.c_str();
    RecordingReporter recorder;
    InputList list;
    std::size_t dropped = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = collect_inputs(inputs, 1, at("d/archive.ulvr").c_str(), "the archive", &list,
                                      &dropped, recorder.reporter());
    const int failed = collect_inputs(inputs + 1, 1, nullptr, "the archive", &list, &dropped,
                                      recorder.reporter());
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(failed, -1);
    const std::vector<RecordedEvent> expected = {
        {FsEvent::special_file, at("d/sub/pipe")},
        {FsEvent::directory_loop, at("d/sub/self")},
        {FsEvent::archive_itself, at("d/archive.ulvr")},
        {FsEvent::cannot_stat, missing, ENOENT},
    };
    EXPECT_EQ(recorder.events, expected);
    EXPECT_TRUE(recorder.asked.empty());
}
