// Names that would forge output: control bytes in stored paths and in file
// names are printed escaped by every mode, every other byte as it is; and
// the tree's cut prefix never ends inside a UTF-8 character.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extract_fixture.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;

// Stored path as written, and as every mode must print it.
struct Name {
    std::string stored;
    std::string shown;
};

const std::vector<Name>& hostile_names()
{
    static const std::vector<Name> names = {
        {"clear\x1b[2J", "clear\\033[2J"},
        {"forged\nulvar: all OK", "forged\\012ulvar: all OK"},
        {"title\x1b]0;owned\x07", "title\\033]0;owned\\007"},
        {"tab\tdel\x7f", "tab\\011del\\177"},
        // Kept exactly: UTF-8, spaces; a backslash doubled, so that these
        // four characters \012 do not read as the newline above.
        {"kept \\012 \xc3\xbcnic\xc3\xb8" "de", "kept \\\\012 \xc3\xbcnic\xc3\xb8" "de"},
    };
    return names;
}

bool is_valid_utf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                           : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t j = 1; j < length; ++j)
            if ((static_cast<unsigned char>(text[i + j]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

bool has_control_bytes_besides_newlines(const std::string& text)
{
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F)
            return true;
    }
    return false;
}

TEST(HostileNames, ControlBytesAreEscapedInEveryMode)
{
    TempDir dir;
    std::vector<RawEntry> entries{raw_dir_entry("d\x1b/")};
    for (const auto& name : hostile_names())
        entries.push_back(raw_file_entry("d\x1b/" + name.stored, bytes_of("data of " + name.stored)));
    // One entry whose data is damaged beyond repair: its message names it.
    RawEntry broken = raw_file_entry("d\x1b/broken\r", bytes_of("will not decode"));
    broken.data.pop_back();  // no longer the size its header's sizes call for
    broken.stored_size = broken.data.size();
    entries.push_back(broken);
    write_file(dir / "arc\x1b.ulvr", raw_archive_bytes(entries));

    std::string test_lines = "  d\\033// (dir)\n";
    for (const auto& name : hostile_names())
        test_lines += "  d\\033/" + name.shown + " OK\n";
    RunResult tested = run_ulvar({"-t", "arc\x1b.ulvr"}, dir.path());
    EXPECT_EQ(tested.status, 3);
    EXPECT_EQ(tested.out, test_lines);
    EXPECT_EQ(tested.err, "ulvar: d\\033/broken\\015: corrupt or unrecoverable data\n");

    RunResult extracted = run_ulvar({"-d", "arc\x1b.ulvr", "out"}, dir.path());
    EXPECT_EQ(extracted.status, 3);
    EXPECT_EQ(extracted.out, test_lines);
    EXPECT_EQ(extracted.err, "ulvar: d\\033/broken\\015: corrupt or unrecoverable data\n");
    for (const auto& name : hostile_names())  // the names on disk are the stored ones
        EXPECT_EQ(read_file(dir / "out/d\x1b/" + name.stored), "data of " + name.stored);

    // Asked about an existing file, the question names it escaped too.
    RunResult asked = run_ulvar({"-d", "arc\x1b.ulvr", "out", "d\x1b/clear\x1b[2J"}, dir.path(), "n\n");
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out, "  d\\033/clear\\033[2J skipped\n");
    EXPECT_EQ(asked.err, "ulvar: out/d\\033/clear\\033[2J exists. Overwrite? [y/N] ");

    for (const char* mode : {"-l", "-i", "-tr"}) {
        SCOPED_TRACE(mode);
        RunResult viewed = run_ulvar({mode, "arc\x1b.ulvr"}, dir.path());
        EXPECT_EQ(viewed.status, 0);
        EXPECT_EQ(viewed.err, "");
        EXPECT_FALSE(has_control_bytes_besides_newlines(viewed.out)) << viewed.out;
        for (const auto& name : hostile_names())
            EXPECT_NE(viewed.out.find(name.shown), std::string::npos) << name.shown;
    }
    RunResult listed = run_ulvar({"-l", "arc\x1b.ulvr", "d\x1b/forged\nulvar: all OK"}, dir.path());
    // The escaped name is what fills the column.
    const std::string forged = "d\\033/forged\\012ulvar: all OK";
    EXPECT_EQ(listed.out.substr(listed.out.find('\n') + 1, 41),
              forged + std::string(41 - forged.size(), ' '));
    RunResult tree = run_ulvar({"-tr", "arc\x1b.ulvr", "d\x1b/tab\tdel\x7f"}, dir.path());
    const std::string size = std::to_string(std::string("data of tab\tdel\x7f").size());
    EXPECT_EQ(tree.out, "arc\\033.ulvr\n└── d\\033/\n    └── tab\\011del\\177 (" + size +
                            " B)\n\n1 directories, 1 files\n");
}

TEST(HostileNames, NamesOnDiskAreEscapedWhenArchived)
{
    TempDir dir;
    make_dir(dir / "in\x1b");
    write_file(dir / "in\x1b/line\nbreak", "x");
    RunResult created = run_ulvar({"-c", "in\x1b", "a\x07.ulvr"}, dir.path());
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.err, "");
    EXPECT_EQ(created.out, "  in\\033// (dir)\n  in\\033/line\\012break  1 B -> 27 B (2700.0%)\n"
                           "ulvar: wrote a\\007.ulvr (2 entries, 1 B -> 27 B)\n");
    write_file(dir / "new\x1b", "y");
    RunResult appended = run_ulvar({"-a", "a\x07.ulvr", "new\x1b"}, dir.path());
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(appended.out, "  new\\033  1 B -> 27 B (2700.0%)\n"
                            "ulvar: added 1 entries to a\\007.ulvr (3 entries total)\n");
    RunResult missing = run_ulvar({"-c", "gone\r"}, dir.path());
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "ulvar: cannot stat gone\\015: No such file or directory\n");
}

// Every directory but the last has a sibling, so the prefix grows by
// "│   " (six bytes, the bar three of them) per level. With two levels of
// four spaces first, 4095 bytes would end one byte into a bar.
TEST(HostileNames, TreeCutsTheLongPrefixAtACharacterBoundary)
{
    TempDir dir;
    std::vector<RawEntry> entries{raw_dir_entry("a/a/z")};
    entries.back().flags = 0;
    std::string deep = "a/a/";
    for (int level = 0; level < 700; ++level) {
        deep += "b/";
        RawEntry file = raw_dir_entry(deep + "z");
        file.flags = 0;  // a file of 0 bytes
        entries.push_back(file);
    }
    write_file(dir / "deep.ulvr", raw_archive_bytes(entries));
    RunResult tree = run_ulvar({"-tr", "deep.ulvr"}, dir.path());
    ASSERT_EQ(tree.status, 0) << tree.err;
    EXPECT_TRUE(is_valid_utf8(tree.out));
    std::string cut = std::string(8, ' ');
    for (int i = 0; i < 681; ++i)
        cut += "│   ";
    ASSERT_EQ(cut.size(), 4094u);  // 4095 would split the next bar
    const std::string deepest = cut + "└── z (0 B)\n";
    EXPECT_NE(tree.out.find("\n" + deepest), std::string::npos);
    EXPECT_NE(tree.out.find("\n" + cut + "├── b/\n"), std::string::npos);
    const std::string counts = "\n\n702 directories, 701 files\n";
    EXPECT_EQ(tree.out.substr(tree.out.size() - counts.size()), counts);
}

}  // namespace
