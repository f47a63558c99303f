// ulvar -c end to end: report lines and summary, the archive's entries read
// back through the format reader and the entry decoder, the settings that
// shape the stored data, and every way creation must refuse or skip.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "archive_walk.h"
#include "bch/bch_catalogue.h"
#include "codec/crc16.h"
#include "codec/entry_codec.h"
#include "codec/sha256.h"
#include "file_checks.h"
#include "fs/extract.h"
#include "test_support.h"

namespace {

// The content an entry decodes to; fails the test when it does not decode.
std::vector<uint8_t> decode(const WalkedEntry& entry)
{
    const EntryRecord& r = entry.record;
    DecodedEntry decoded;
    int status = decode_entry(entry.stored.data(), entry.stored.size(), coding_params_of(r), &decoded);
    EXPECT_EQ(status, 0) << r.path;
    std::vector<uint8_t> content(decoded.content.get(), decoded.content.get() + decoded.length);
    EXPECT_EQ(decoded.rs_corrected, 0) << r.path;
    EXPECT_EQ(decoded.bch_corrected, 0) << r.path;
    return content;
}

std::string expected_stdout(const WalkedArchive& archive, const std::string& name,
                            const char* tail = "")
{
    std::string out;
    uint64_t orig = 0, stored = 0;
    for (const auto& entry : archive.entries) {
        out += report_line(entry.record);
        orig += entry.record.orig_size;
        stored += entry.record.stored_size;
    }
    out += "ulvar: wrote " + name + " (" + std::to_string(archive.entries.size()) + " entries, " +
           human(orig) + " -> " + human(stored) + ")" + tail + "\n";
    return out;
}

std::string hex(const uint8_t* bytes, std::size_t count)
{
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

const char* const EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string sha256_hex(const std::vector<uint8_t>& content)
{
    uint8_t digest[32];
    sha256_compute(content.data(), content.size(), digest);
    return hex(digest, 32);
}

void set_mtime(const std::string& path, int64_t mtime)
{
    timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

std::vector<uint8_t> text_bytes(std::size_t count)
{
    std::string text;
    for (int line = 0; text.size() < count; ++line)
        text += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
    text.resize(count);
    return std::vector<uint8_t>(text.begin(), text.end());
}

using Strings = std::vector<std::string>;

std::string real_path(const std::string& path)
{
    char buffer[PATH_MAX];
    EXPECT_NE(realpath(path.c_str(), buffer), nullptr);
    return buffer;
}

class CreateTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = real_path(temp_.path()); }
    std::string at(const std::string& name) const { return root_ + "/" + name; }
    RunResult run(const Strings& args, const std::string& stdin_text = "")
    {
        return run_ulvar(args, root_, stdin_text);
    }

    TempDir temp_;
    std::string root_;
};

// photos/ with a text file, an incompressible file, an empty file and a
// subdirectory, with known modes and times.
class TreeTest : public CreateTest {
protected:
    void SetUp() override
    {
        CreateTest::SetUp();
        text_ = text_bytes(5000);
        noise_ = random_bytes(3000, 7);
        make_dir(at("photos/sub"));
        write_file(at("photos/a.txt"), text_);
        write_file(at("photos/b.bin"), noise_);
        write_file(at("photos/empty"), "");
        write_file(at("photos/sub/c.txt"), "c\n");
        ASSERT_EQ(chmod(at("photos").c_str(), 0755), 0);
        ASSERT_EQ(chmod(at("photos/sub").c_str(), 0700), 0);
        ASSERT_EQ(chmod(at("photos/a.txt").c_str(), 0644), 0);
        ASSERT_EQ(chmod(at("photos/b.bin").c_str(), 0600), 0);
        ASSERT_EQ(chmod(at("photos/sub/c.txt").c_str(), 04755), 0);
        set_mtime(at("photos/a.txt"), 1700000001);
        set_mtime(at("photos/b.bin"), 1700000002);
        set_mtime(at("photos/empty"), -86400);  // before 1970: signed
        set_mtime(at("photos/sub/c.txt"), 1700000004);
        set_mtime(at("photos/sub"), 1700000005);
        set_mtime(at("photos"), 1700000006);
    }
    std::vector<uint8_t> text_, noise_;
};

}  // namespace

TEST_F(TreeTest, DefaultsReportEveryEntryAndStoreTheTreeInOrder)
{
    RunResult r = run({"-c", "photos/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    WalkedArchive archive = walk_archive(at("photos.ulvr"));
    ASSERT_TRUE(archive.ok);
    EXPECT_EQ(stored_paths(archive), (Strings{"photos/", "photos/a.txt", "photos/b.bin",
                                              "photos/empty", "photos/sub/", "photos/sub/c.txt"}));
    EXPECT_EQ(archive.entry_count, 6u);
    EXPECT_EQ(r.out, expected_stdout(archive, "photos.ulvr"));
    // The directory line shows the stored path's own slash and one more.
    EXPECT_EQ(r.out.substr(0, 20), "  photos// (dir)\n  p");

    struct FileCase {
        std::size_t index;
        const std::vector<uint8_t>* content;
        int level;
        uint32_t mode;
        int64_t mtime;
    };
    std::vector<uint8_t> empty, c_txt{'c', '\n'};
    FileCase files[] = {{1, &text_, 6, 0644, 1700000001},
                        {2, &noise_, 0, 0600, 1700000002},  // does not compress: stored
                        {3, &empty, 0, 0644, -86400},
                        {5, &c_txt, 0, 04755, 1700000004}};
    for (const auto& f : files) {
        const WalkedEntry& entry = archive.entries[f.index];
        const EntryRecord& h = entry.record;
        SCOPED_TRACE(h.path);
        EXPECT_EQ(h.level, f.level);
        EXPECT_EQ(h.rs_level, 2);
        EXPECT_EQ(h.flags, ENTRY_FLAG_BCH);
        EXPECT_NE(h.bch_poly_id, 0);
        EXPECT_EQ(h.reserved, 0);
        EXPECT_EQ(h.orig_size, f.content->size());
        if (f.level == 0) {
            EXPECT_EQ(h.blob_size, h.orig_size);
            EXPECT_EQ(h.crc16, crc16_compute(f.content->data(), f.content->size()));
        } else {
            EXPECT_LT(h.blob_size, h.orig_size);
        }
        EXPECT_EQ(h.stored_size, entry.stored.size());
        EXPECT_EQ(hex(h.sha256, 32), sha256_hex(*f.content));
        EXPECT_EQ(h.mode, f.mode);
        EXPECT_EQ(h.mtime, f.mtime);
        EXPECT_EQ(decode(entry), *f.content);
    }
    struct DirCase {
        std::size_t index;
        uint32_t mode;
        int64_t mtime;
    } dirs[] = {{0, 0755, 1700000006}, {4, 0700, 1700000005}};
    for (const auto& d : dirs) {
        const EntryRecord& h = archive.entries[d.index].record;
        SCOPED_TRACE(h.path);
        EXPECT_EQ(h.level, 6);  // the requested level, although nothing is compressed
        EXPECT_EQ(h.rs_level, 0);
        EXPECT_EQ(h.flags, ENTRY_FLAG_DIR);
        EXPECT_EQ(h.orig_size, 0u);
        EXPECT_EQ(h.stored_size, 0u);
        EXPECT_EQ(h.blob_size, 0u);
        EXPECT_EQ(hex(h.sha256, 32), EMPTY_SHA256);
        EXPECT_EQ(h.bch_poly_id, 0);
        EXPECT_EQ(h.crc16, 0xFFFF);
        EXPECT_EQ(h.mode, d.mode);
        EXPECT_EQ(h.mtime, d.mtime);
    }

    // The empty file: 10 BCH parity bytes (id 000b) and 16 RS parity bytes, all zero.
    const WalkedEntry& e = archive.entries[3];
    EXPECT_EQ(e.record.bch_poly_id, 0x000b);
    EXPECT_EQ(e.record.blob_size, 0u);
    EXPECT_EQ(e.record.crc16, 0xFFFF);
    EXPECT_EQ(hex(e.record.sha256, 32), EMPTY_SHA256);
    EXPECT_EQ(e.stored, std::vector<uint8_t>(26, 0));
    EXPECT_NE(r.out.find("  photos/empty  0 B -> 26 B (0.0%)\n"), std::string::npos);
}

TEST_F(TreeTest, SettingsShapeTheStoredData)
{
    const BchPoly* pinned = bch_poly_by_id(0x20);
    ASSERT_NE(pinned, nullptr);
    struct Case {
        Strings options;
        int rs_level;
        bool bch;            // every file entry BCH-encoded
        uint16_t pinned_id;  // 0: chosen per file
        bool all_stored;     // level 0 everywhere
    } cases[] = {
        {{}, 2, true, 0, false},
        {{"-0"}, 2, true, 0, true},
        {{"-9", "-r", "4", "-e", "7"}, 4, true, 0, false},
        {{"-e", "0"}, 2, false, 0, false},
        {{"-r", "0"}, 0, true, 0, false},
        {{"-e", "0", "-r0"}, 0, false, 0, false},
        {{"-e", "0", "poly=0x20"}, 2, true, 0x20, false},
        {{"-0", "-e", "0", "-r", "0"}, 0, false, 0, true},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& option : c.options)
            name += option;
        name = "s" + name + ".ulvr";
        SCOPED_TRACE(name);
        Strings args{"-c"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"photos", name});
        RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        WalkedArchive archive = walk_archive(at(name));
        ASSERT_TRUE(archive.ok);
        EXPECT_EQ(r.out, expected_stdout(archive, name));
        int requested_level = c.all_stored ? 0 : (c.options.size() && c.options[0] == "-9" ? 9 : 6);
        for (const auto& entry : archive.entries) {
            const EntryRecord& h = entry.record;
            SCOPED_TRACE(h.path);
            if (h.flags & ENTRY_FLAG_DIR) {
                EXPECT_EQ(h.level, requested_level);
                EXPECT_EQ(h.rs_level, 0);
                continue;
            }
            EXPECT_EQ(h.rs_level, c.rs_level);
            EXPECT_EQ((h.flags & ENTRY_FLAG_BCH) != 0, c.bch);
            if (!c.bch) {
                EXPECT_EQ(h.bch_poly_id, 0);
            }
            if (c.pinned_id != 0) {
                EXPECT_EQ(h.bch_poly_id, c.pinned_id);
            }
            if (c.all_stored) {
                EXPECT_EQ(h.level, 0);
            }
            if (h.path == "photos/a.txt" && !c.all_stored) {
                EXPECT_EQ(h.level, requested_level);
            }
            if (!c.bch && c.rs_level == 0) {  // the stored data is the blob itself
                EXPECT_EQ(h.stored_size, h.blob_size);
            }
            if (!c.bch && c.rs_level == 2) {  // 16 parity bytes per 239 data bytes
                EXPECT_EQ(h.stored_size, h.blob_size + (h.blob_size + 238) / 239 * 16);
            }
            EXPECT_EQ(decode(entry), read_bytes(at(h.path)));
        }
    }
}

TEST_F(TreeTest, BlobIsAStandardLzipMember)
{
    if (access("/usr/bin/lzip", X_OK) != 0)
        GTEST_SKIP() << "lzip is not installed";
    RunResult r = run({"-c", "-e", "0", "-r", "0", "photos/a.txt", "a.ulvr"});
    ASSERT_EQ(r.status, 0) << r.err;
    WalkedArchive archive = walk_archive(at("a.ulvr"));
    ASSERT_TRUE(archive.ok);
    ASSERT_EQ(archive.entries.size(), 1u);
    const WalkedEntry& entry = archive.entries[0];
    EXPECT_EQ(entry.record.path, "a.txt");
    EXPECT_EQ(entry.record.level, 6);
    ASSERT_EQ(entry.stored.size(), entry.record.blob_size);
    EXPECT_EQ(entry.record.crc16, crc16_compute(entry.stored.data(), entry.stored.size()));
    write_file(at("blob.lz"), entry.stored);
    RunResult lzip = run_program_capture({"/usr/bin/lzip", "-dc", at("blob.lz")});
    EXPECT_EQ(lzip.status, 0) << lzip.err;
    EXPECT_EQ(lzip.out, std::string(text_.begin(), text_.end()));
}

TEST_F(CreateTest, LargeBlobSpansSeveralCodewordsOfTheLargestCode)
{
    // Incompressible, so the blob is the content: over 524265 bytes, the
    // most one codeword of the m = 22, t = 8 code holds.
    std::vector<uint8_t> content = random_bytes(1100000, 11);
    write_file(at("big.bin"), content);
    RunResult r = run({"-c", "big.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    WalkedArchive archive = walk_archive(at("big.bin.ulvr"));
    ASSERT_TRUE(archive.ok);
    ASSERT_EQ(archive.entries.size(), 1u);
    const EntryRecord& h = archive.entries[0].record;
    EXPECT_EQ(h.level, 0);
    EXPECT_EQ(h.blob_size, content.size());
    EXPECT_EQ(h.flags, ENTRY_FLAG_BCH);
    EXPECT_EQ(h.bch_poly_id, 0x0050);
    EXPECT_EQ(r.out, expected_stdout(archive, "big.bin.ulvr"));
    EXPECT_EQ(decode(archive.entries[0]), content);
}

TEST_F(CreateTest, DerivedNames)
{
    make_dir(at("docs"));
    write_file(at("docs/report.txt"), "report");
    make_dir(at("empty"));
    write_file(at("e"), "");

    RunResult report = run({"-c", "docs/report.txt"});
    ASSERT_EQ(report.status, 0) << report.err;
    WalkedArchive a = walk_archive(at("docs/report.txt.ulvr"));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(stored_paths(a), (Strings{"report.txt"}));
    EXPECT_EQ(report.out, expected_stdout(a, "docs/report.txt.ulvr"));

    RunResult empty = run({"-c", "empty///"});
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "  empty// (dir)\nulvar: wrote empty.ulvr (1 entries, 0 B -> 0 B)\n");
    EXPECT_TRUE(walk_archive(at("empty.ulvr")).ok);

    RunResult e = run({"-c", "e"});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, "  e  0 B -> 26 B (0.0%)\nulvar: wrote e.ulvr (1 entries, 0 B -> 26 B)\n");

    // "." names a directory by its place: the archive takes the directory's
    // own name and sits beside it, outside the tree it holds.
    make_dir(at("here/sub"));
    write_file(at("here/f"), "f");
    write_file(at("here/sub/g"), "g");
    const struct {
        const char* input;
        const char* cwd;
        std::string archive;
        Strings paths;
    } places[] = {
        {".", "here", at("here.ulvr"), {"here/", "here/f", "here/sub/", "here/sub/g"}},
        {"./", "here", at("here.ulvr"), {"here/", "here/f", "here/sub/", "here/sub/g"}},
        {"..", "here/sub", at("here.ulvr"), {"here/", "here/f", "here/sub/", "here/sub/g"}},
        {"sub/.", "here", at("here/sub.ulvr"), {"sub/", "sub/g"}},
    };
    for (const auto& c : places) {
        SCOPED_TRACE(c.input);
        // -y: a second run replaces the first one's archive without asking.
        for (int round = 0; round < 2; ++round) {
            RunResult dot = run_ulvar({"-c", "-y", c.input}, at(c.cwd));
            ASSERT_EQ(dot.status, 0) << dot.err;
            WalkedArchive d = walk_archive(c.archive);
            ASSERT_TRUE(d.ok);
            EXPECT_EQ(stored_paths(d), c.paths);
            EXPECT_EQ(dot.out, expected_stdout(d, c.archive));
            EXPECT_EQ(dot.err, "");
        }
        ASSERT_EQ(unlink(c.archive.c_str()), 0);
    }
    EXPECT_FALSE(path_exists(at("here/..ulvr")));
    EXPECT_FALSE(path_exists(at("here/sub/..ulvr")));

    // The root has no name to take: a usage error asks for one.
    for (const char* root : {"/", "//", "/.", "/.."}) {
        EXPECT_EQ(run({"-c", root}),
                  (RunResult{1, "", std::string("ulvar: ") + root + " has no name to give its archive; name one: -c " +
                                        root + " ARCHIVE\n"}))
            << root;
    }
}

TEST_F(CreateTest, MissingInputWritesNothing)
{
    RunResult r = run({"-c", "missing"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ulvar: cannot stat missing: No such file or directory\n");
    EXPECT_FALSE(path_exists(at("missing.ulvr")));

    write_file(at("f"), "f");
    RunResult out = run({"-c", "missing", "out.ulvr"});
    EXPECT_EQ(out.status, 2);
    EXPECT_FALSE(path_exists(at("out.ulvr")));
}

TEST_F(CreateTest, RootDirectoryIsRefusedBeforeAnythingIsWritten)
{
    for (const char* root : {"/", "/.."}) {
        RunResult r = run({"-c", root, "root.ulvr"});
        EXPECT_EQ(r.status, 2) << root;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("ulvar: cannot archive the root directory ") + root + "\n");
        EXPECT_FALSE(path_exists(at("root.ulvr")));
    }
}

TEST_F(CreateTest, CannotCreateTheArchive)
{
    write_file(at("f"), "f");
    RunResult r = run({"-c", "f", "no/such/dir/f.ulvr"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ulvar: cannot create no/such/dir/f.ulvr: No such file or directory\n");
}

// Everything fits the stream's buffer, so the writes succeed and the file
// size limit refuses the bytes only when they are flushed at the close. The
// previous archive stays as it was and no temporary file is left.
TEST_F(CreateTest, FailureAtTheCloseIsReportedAndTheOldArchiveKept)
{
    write_file(at("f"), "small");
    write_file(at("out.ulvr"), "previous archive");
    RunResult r = run_ulvar_with_file_limit({"-c", "-y", "f", "out.ulvr"}, 100, root_);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "  f  5 B -> 31 B (620.0%)\n");
    EXPECT_EQ(r.err, std::string("ulvar: error closing out.ulvr: ") + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(read_file(at("out.ulvr")), "previous archive");
    EXPECT_EQ(temp_files_in(root_), Strings{});
}

// A device, FIFO or socket is no file an archive can replace: refused before
// anything is asked, collected or written.
TEST_F(CreateTest, SpecialFileAsTheArchiveIsRefusedAtOnce)
{
    write_file(at("f"), "small");
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("fifo", at("link-to-fifo").c_str()), 0);
    const std::string enxio = std::strerror(ENXIO);
    struct Case {
        std::string output;
        Strings options;
    };
    std::vector<Case> cases = {{"fifo", {}}, {"fifo", {"-y"}}, {"link-to-fifo", {"-y"}}};
    if (path_exists("/dev/full"))
        cases.push_back({"/dev/full", {"-y"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        Strings args{"-c"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"f", c.output});
        RunResult r = run(args, "y\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ulvar: cannot open " + c.output + ": " + enxio + "\n");
    }
    EXPECT_EQ(temp_files_in(root_), Strings{});
    if (path_exists("/dev/full")) {
        struct stat status;
        ASSERT_EQ(stat("/dev/full", &status), 0);
        EXPECT_TRUE(S_ISCHR(status.st_mode));
    }
}

TEST_F(CreateTest, UnreadableFileIsSkippedAndCounted)
{
    write_file(at("secret"), "secret");
    make_dir(at("d"));
    write_file(at("d/open"), "open");
    write_file(at("d/locked"), "locked");
    ASSERT_EQ(chmod(at("secret").c_str(), 0), 0);
    ASSERT_EQ(chmod(at("d/locked").c_str(), 0), 0);
    // Root reads through permission bits: run as an unprivileged user then.
    Strings prefix;
    if (!unprivileged_prefix(&prefix))
        GTEST_SKIP() << "running as root without setpriv";
    ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(at("d").c_str(), 0777), 0);
    auto run_as = [&](const Strings& args) { return run_ulvar_after(prefix, args, root_); };

    RunResult single = run_as({"-c", "secret", "out.ulvr"});
    EXPECT_EQ(single.status, 2);
    EXPECT_EQ(single.err, "ulvar: skipping unreadable " + at("secret") + ": Permission denied\n");
    EXPECT_EQ(single.out, "ulvar: wrote out.ulvr (0 entries, 0 B -> 0 B) [some files skipped]\n");
    WalkedArchive empty = walk_archive(at("out.ulvr"));
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.entry_count, 0u);
    EXPECT_EQ(read_file(at("out.ulvr")).size(), 18u);

    RunResult tree = run_as({"-c", "d", "d.ulvr"});
    EXPECT_EQ(tree.status, 2);
    EXPECT_EQ(tree.err, "ulvar: skipping unreadable " + at("d/locked") + ": Permission denied\n");
    WalkedArchive archive = walk_archive(at("d.ulvr"));
    ASSERT_TRUE(archive.ok);
    EXPECT_EQ(stored_paths(archive), (Strings{"d/", "d/open"}));
    EXPECT_EQ(archive.entry_count, 2u);
    EXPECT_EQ(tree.out, expected_stdout(archive, "d.ulvr", " [some files skipped]"));
}

TEST_F(CreateTest, ExistingArchiveIsAskedAbout)
{
    write_file(at("f"), "new content");
    const std::string old = "old archive bytes";
    const std::string prompt = "ulvar: out.ulvr exists. Overwrite? [y/N] ";
    // No answer at all (the input ended) keeps the archive too, but is no
    // success: the prompt's line is ended and the run says what happened.
    const std::string no_answer = prompt + "\nulvar: no answer, out.ulvr kept (use -y to overwrite)\n";
    struct Case {
        Strings options;
        std::string answer;
        bool overwritten;
        std::string err;
        int status = 0;
    } cases[] = {
        {{"-n"}, "y\n", false, "ulvar: out.ulvr exists, skipping (--no-clobber)\n"},
        {{}, "", false, no_answer, 2},
        {{"--ask"}, "", false, no_answer, 2},
        {{}, "n", false, prompt},
        {{}, "n\n", false, prompt},
        {{}, "\n", false, prompt},
        {{"--ask"}, " y\n", false, prompt},
        {{}, "y\n", true, prompt},
        {{}, "y", true, prompt},
        {{}, "Yes please\n", true, prompt},
        {{"-y"}, "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options) + " answer " + c.answer);
        write_file(at("out.ulvr"), old);
        Strings args{"-c"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"f", "out.ulvr"});
        RunResult r = run(args, c.answer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.overwritten) {
            WalkedArchive archive = walk_archive(at("out.ulvr"));
            ASSERT_TRUE(archive.ok);
            EXPECT_EQ(r.out, expected_stdout(archive, "out.ulvr"));
            ASSERT_EQ(archive.entries.size(), 1u);
            EXPECT_EQ(decode(archive.entries[0]), read_bytes(at("f")));
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(read_file(at("out.ulvr")), old);
        }
    }
}

TEST_F(CreateTest, OutputThatIsTheInputIsRefusedHoweverSpelled)
{
    const std::string content = "precious data\n";
    write_file(at("f"), content);
    make_dir(at("sub"));
    ASSERT_EQ(symlink("f", at("link-to-f").c_str()), 0);
    ASSERT_EQ(link(at("f").c_str(), at("hard-f").c_str()), 0);
    make_dir(at("dir"));
    const Strings outputs{"f", "./f", "sub/../f", "link-to-f", "hard-f", at("f"), "sub/.././/f"};
    for (const auto& output : outputs) {
        for (const char* policy : {"--ask", "-y"}) {
            SCOPED_TRACE(output + " " + policy);
            RunResult r = run({"-c", policy, "f", output}, "y\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "ulvar: output would overwrite the input\n");
            EXPECT_EQ(read_file(at("f")), content);
        }
    }
    // The same with the input spelled differently.
    RunResult via_link = run({"-c", "-y", "link-to-f", "f"});
    EXPECT_EQ(via_link.status, 1);
    EXPECT_EQ(read_file(at("f")), content);
    // A directory as its own output.
    RunResult dir = run({"-c", "-y", "dir", "./dir/"});
    EXPECT_EQ(dir.status, 1);
    EXPECT_EQ(dir.err, "ulvar: output would overwrite the input\n");
}

TEST_F(CreateTest, ArchiveInsideTheWalkedDirectoryIsNeverStoredInItself)
{
    make_dir(at("dir/sub"));
    write_file(at("dir/a.txt"), "a");
    write_file(at("dir/sub/b.txt"), "b");
    const Strings outputs{"./dir/out.ulvr", "dir/sub/../out.ulvr", at("dir/./out.ulvr")};
    for (const auto& output : outputs) {
        SCOPED_TRACE(output);
        // Not there yet: the walk cannot meet it.
        unlink(at("dir/out.ulvr").c_str());
        RunResult fresh = run({"-c", "dir", output});
        ASSERT_EQ(fresh.status, 0) << fresh.err;
        WalkedArchive first = walk_archive(at("dir/out.ulvr"));
        ASSERT_TRUE(first.ok);
        const Strings expected{"dir/", "dir/a.txt", "dir/sub/", "dir/sub/b.txt"};
        EXPECT_EQ(stored_paths(first), expected);
        EXPECT_EQ(fresh.out, expected_stdout(first, output));

        // There already: dropped as the output file, and counted.
        RunResult again = run({"-c", "-y", "dir", output});
        EXPECT_EQ(again.status, 2);
        EXPECT_EQ(again.err, "ulvar: skipping " + at("dir/out.ulvr") + " (it is the output file)\n");
        WalkedArchive second = walk_archive(at("dir/out.ulvr"));
        ASSERT_TRUE(second.ok);
        EXPECT_EQ(stored_paths(second), expected);
        EXPECT_EQ(again.out, expected_stdout(second, output, " [some files skipped]"));
        for (const auto& entry : second.entries)
            if (!(entry.record.flags & ENTRY_FLAG_DIR)) {
                EXPECT_EQ(decode(entry), read_bytes(at(entry.record.path)));
            }
    }
}

// A link loop is skipped and the run succeeds; an entry that cannot be
// collected (a dangling link: no status) fails the run with status 2 and
// the skipped note. Either way the rest is archived.
TEST_F(CreateTest, WalkProblemsAreReportedAndTheRestArchived)
{
    struct Case {
        const char* link_target;
        int status;
        std::string err;
        const char* tail;
    };
    const Case cases[] = {
        {"..", 0, "ulvar: skipping " + at("d/sub/odd") + " (directory loop)\n", ""},
        {"nowhere", 2, "ulvar: cannot stat " + at("d/sub/odd") + ": No such file or directory\n",
         " [some files skipped]"},
    };
    make_dir(at("d/sub"));
    write_file(at("d/sub/f"), "f");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link_target);
        std::remove(at("d/sub/odd").c_str());
        ASSERT_EQ(symlink(c.link_target, at("d/sub/odd").c_str()), 0);
        RunResult r = run({"-c", "-y", "d"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        WalkedArchive archive = walk_archive(at("d.ulvr"));
        ASSERT_TRUE(archive.ok);
        EXPECT_EQ(stored_paths(archive), (Strings{"d/", "d/sub/", "d/sub/f"}));
        EXPECT_EQ(r.out, expected_stdout(archive, "d.ulvr", c.tail));
    }
}

TEST_F(CreateTest, ReadFailureWhileWritingKeepsThePreviousArchive)
{
    // The process's own memory file: it opens, but reading at offset 0
    // fails, after collection found it readable.
    if (!path_exists("/proc/self/mem"))
        GTEST_SKIP() << "no /proc";
    write_file(at("m.ulvr"), "an older archive");
    RunResult r = run({"-c", "-y", "/proc/self/mem", "m.ulvr"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ulvar: cannot read /proc/self/mem, aborting\n");
    EXPECT_EQ(read_file(at("m.ulvr")), "an older archive");
    EXPECT_EQ(temp_files_in(root_), Strings{});
}

// ---- walks without limits -------------------------------------------------

// A tree deeper than PATH_MAX, archived from a working directory deeper than
// the 260 bytes that once bounded a resolved input: stored whole, and
// extracted whole.
TEST_F(CreateTest, TreeDeeperThanPathMaxIsStoredWhole)
{
    const std::string shallow = make_deep_dirs(root_, std::string(100, 'w'), 300);
    const std::string work = root_ + "/" + shallow;
    make_dir(work + "tree");
    const std::string deep = make_deep_dirs(work + "tree", std::string(120, 'n'), PATH_MAX + 400);
    write_file_below(work + "tree", deep + "bottom.txt", "at the bottom");
    write_file(work + "tree/top.txt", "at the top");
    RunResult r = run_ulvar({"-c", "tree", "tree.ulvr"}, work);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    WalkedArchive archive = walk_archive(work + "tree.ulvr");
    ASSERT_TRUE(archive.ok);
    const std::size_t levels = deep.size() / 121;
    ASSERT_EQ(archive.entries.size(), levels + 3);  // tree/, each level, two files
    EXPECT_EQ(archive.entries[levels + 1].record.path, "tree/" + deep + "bottom.txt");
    const std::string bottom = "at the bottom";
    EXPECT_EQ(decode(archive.entries[levels + 1]), std::vector<uint8_t>(bottom.begin(), bottom.end()));
    // One report line per entry, then the summary (the lines are too long
    // to show when they differ).
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(levels + 4));
    const std::string summary = "ulvar: wrote tree.ulvr (" + std::to_string(levels + 3) + " entries, ";
    EXPECT_NE(r.out.find("\n" + summary), std::string::npos);
    RunResult tested = run_ulvar({"-t", "tree.ulvr"}, work);
    EXPECT_EQ(tested.status, 0);
    EXPECT_EQ(tested.err, "");
    EXPECT_NE(tested.out.find("/bottom.txt OK\n"), std::string::npos);
    // And restored whole.
    RunResult extracted = run_ulvar({"-d", "tree.ulvr", "out"}, work);
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(extracted.err, "");
    EXPECT_EQ(read_file_below(work + "out", "tree/" + deep + "bottom.txt"), "at the bottom");
    EXPECT_EQ(read_file(work + "out/tree/top.txt"), "at the top");
    // Asked about the deep file, which exists now, the answer is honoured.
    RunResult again = run_ulvar({"-d", "-n", "tree.ulvr", "out"}, work);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 2);  // both files exist
}

// Every directory holds two links to the next: followed blindly, the walk
// doubles at every level. Each directory is walked once.
TEST_F(CreateTest, BranchingLinksDoNotMultiplyTheWalk)
{
    constexpr int LEVELS = 18;
    std::string expected_err;
    Strings expected_paths{"top/"};
    for (int i = 0; i < LEVELS; ++i) {
        std::string name = "r" + std::to_string(100 + i);
        make_dir(at("top/" + name));
        write_file(at("top/" + name + "/f"), name);
        expected_paths.push_back("top/" + name + "/");
        expected_paths.push_back("top/" + name + "/f");
        if (i + 1 < LEVELS) {
            std::string next = "../r" + std::to_string(101 + i);
            for (const char* link : {"a", "b"}) {
                ASSERT_EQ(symlink(next.c_str(), at("top/" + name + "/" + link).c_str()), 0);
                expected_err += "ulvar: skipping " + at("top/" + name + "/" + link) +
                                " (directory already walked)\n";
            }
        }
    }
    RunResult r = run({"-c", "top"});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.err, expected_err);
    WalkedArchive archive = walk_archive(at("top.ulvr"));
    ASSERT_TRUE(archive.ok);
    EXPECT_EQ(stored_paths(archive), expected_paths);
}

// "l/../q" after a link to x/y means x/q to the system, q to a lexical
// reading. The entry's status and its content both come from x/q; its
// stored name is still q.
TEST_F(CreateTest, StatusAndContentComeFromTheSameFile)
{
    make_dir(at("x/y"));
    ASSERT_EQ(symlink("x/y", at("l").c_str()), 0);
    write_file(at("x/q"), "through the link");
    ASSERT_EQ(chmod(at("x/q").c_str(), 0600), 0);
    set_mtime(at("x/q"), 1600000000);
    write_file(at("q"), "lexical neighbour");
    ASSERT_EQ(chmod(at("q").c_str(), 0644), 0);
    set_mtime(at("q"), 1700000000);
    RunResult r = run({"-c", "l/../q", "q.ulvr"});
    ASSERT_EQ(r.status, 0) << r.err;
    WalkedArchive archive = walk_archive(at("q.ulvr"));
    ASSERT_TRUE(archive.ok);
    ASSERT_EQ(archive.entries.size(), 1u);
    const EntryRecord& h = archive.entries[0].record;
    EXPECT_EQ(h.path, "q");
    EXPECT_EQ(h.mode, 0600u);
    EXPECT_EQ(h.mtime, 1600000000);
    const std::string content = "through the link";
    EXPECT_EQ(decode(archive.entries[0]), std::vector<uint8_t>(content.begin(), content.end()));

    // A directory input the same way: walked where the system resolves it.
    make_dir(at("x/dir"));
    write_file(at("x/dir/inner"), "inner");
    RunResult dir = run({"-c", "l/../dir", "dir.ulvr"});
    ASSERT_EQ(dir.status, 0) << dir.err;
    WalkedArchive walked = walk_archive(at("dir.ulvr"));
    ASSERT_TRUE(walked.ok);
    EXPECT_EQ(stored_paths(walked), (Strings{"dir/", "dir/inner"}));
}

// ---- a file that changes while it is read ---------------------------------

// The program is stopped while it reads a large file, the file grows, the
// program goes on: the entry is stored as read, with a warning, and the run
// ends with 2. (Attempts where the stop did not land inside the read are
// run again.)
TEST_F(CreateTest, FileThatChangesWhileReadIsStoredWithAWarning)
{
    if (!path_exists("/proc/self/fdinfo"))
        GTEST_SKIP() << "no /proc";
    const std::size_t size = 48u << 20;
    bool landed = false;
    for (int attempt = 0; attempt < 20 && !landed; ++attempt) {
        write_file(at("big"), random_bytes(size, 5));
        std::remove(at("big.ulvr").c_str());
        BackgroundRun running({"-c", "-0", "-e", "0", "-r", "0", "big", "big.ulvr"}, root_);
        long long position = -1;
        for (int waited = 0; waited < 20000 && position <= 0; ++waited) {
            position = open_file_position(running.pid(), at("big"));
            if (position <= 0)
                usleep(200);
        }
        ASSERT_EQ(kill(running.pid(), SIGSTOP), 0);
        position = open_file_position(running.pid(), at("big"));
        landed = position > 0 && position < static_cast<long long>(size);
        if (landed) {
            std::FILE* grow = std::fopen(at("big").c_str(), "ab");
            ASSERT_NE(grow, nullptr);
            ASSERT_EQ(std::fputs("more", grow) >= 0, true);
            ASSERT_EQ(std::fclose(grow), 0);
        }
        ASSERT_EQ(kill(running.pid(), SIGCONT), 0);
        RunResult r = running.finish();
        if (!landed) {
            EXPECT_EQ(r.status, 0);
            continue;
        }
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "ulvar: " + at("big") + " changed as we read it\n");
        WalkedArchive archive = walk_archive(at("big.ulvr"));
        ASSERT_TRUE(archive.ok);
        ASSERT_EQ(archive.entries.size(), 1u);
        // As read: the old bytes, and the new ones if the read reached them.
        const uint64_t stored = archive.entries[0].record.orig_size;
        EXPECT_TRUE(stored == size || stored == size + 4) << stored;
        EXPECT_EQ(r.out, expected_stdout(archive, "big.ulvr"));
        RunResult tested = run({"-t", "big.ulvr"});
        EXPECT_EQ(tested.status, 0) << tested.err;
    }
    if (!landed)
        GTEST_SKIP() << "the stop never landed inside the read";
}
