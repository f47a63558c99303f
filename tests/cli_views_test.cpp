// The text forms of the views and the tree the tree view draws.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cli/tree.h"
#include "cli/views.h"
#include "counting_allocator.h"

namespace {

TEST(FormatSize, Boundaries)
{
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {2048, "2.0 KiB"},
        {1048575, "1024.0 KiB"},  // the unit is chosen before rounding
        {1048576, "1.0 MiB"},
        {1073741823, "1024.0 MiB"},
        {1073741824, "1.0 GiB"},
        {1ull << 40, "1.0 TiB"},
        {1ull << 50, "1024.0 TiB"},
        {1ull << 60, "1048576.0 TiB"},  // no unit above TiB
        {UINT64_MAX, "16777216.0 TiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(FormatMtime, UtcWithDashOnFailure)
{
    EXPECT_EQ(format_mtime_utc(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(format_mtime_utc(1714998600), "2024-05-06 12:30:00 UTC");
    EXPECT_EQ(format_mtime_utc(-1), "1969-12-31 23:59:59 UTC");
    // Far beyond any calendar year the platform can hold.
    EXPECT_EQ(format_mtime_utc(INT64_MAX), "-");
    EXPECT_EQ(format_mtime_utc(INT64_MIN), "-");
}

TEST(FormatMtime, IgnoresLocalTimeZone)
{
    const char* saved = std::getenv("TZ");
    const std::string saved_value = saved ? saved : "";
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    const std::string text = format_mtime_utc(1714998667);
    if (saved)
        setenv("TZ", saved_value.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(text, "2024-05-06 12:31:07 UTC");
}

TEST(FormatPermissions, LettersAndSpecialBits)
{
    const struct {
        bool is_dir;
        uint32_t mode;
        const char* text;
    } cases[] = {
        {true, 0755, "drwxr-xr-x"},
        {false, 0644, "-rw-r--r--"},
        {false, 0, "----------"},
        {false, 0777, "-rwxrwxrwx"},
        {false, 04755, "-rwsr-xr-x"},
        {false, 04644, "-rwSr--r--"},
        {false, 02755, "-rwxr-sr-x"},
        {false, 02644, "-rw-r-Sr--"},
        {true, 01777, "drwxrwxrwt"},
        {true, 01776, "drwxrwxrwT"},
        {false, 07000, "---S--S--T"},
        {false, 07777, "-rwsrwsrwt"},
        // The file-type bits are not consulted, only the directory flag.
        {false, 040755, "-rwxr-xr-x"},
        {true, 0100644, "drw-r--r--"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_permissions(c.is_dir, c.mode), c.text) << std::oct << c.mode;
}

TEST(FormatEcc, BchAndReedSolomon)
{
    EntryRecord record;
    record.rs_level = 0;
    EXPECT_EQ(format_ecc(record), "RS r0");
    record.rs_level = 2;
    EXPECT_EQ(format_ecc(record), "RS r2");
    record.bch_poly_id = 0x2a;  // the id alone means nothing without the flag
    EXPECT_EQ(format_ecc(record), "RS r2");
    record.flags = ENTRY_FLAG_BCH;
    EXPECT_EQ(format_ecc(record), "BCH 002a r2");
    record.bch_poly_id = 0x52;
    record.rs_level = 4;
    EXPECT_EQ(format_ecc(record), "BCH 0052 r4");
    record.bch_poly_id = 0xffff;
    record.rs_level = 255;
    EXPECT_EQ(format_ecc(record), "BCH ffff r255");
}

// Runs tree_print into a string.
std::string printed(TreeNode* root, std::string_view prefix = "")
{
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    if (out == nullptr)
        return "<open_memstream failed>";
    tree_print(out, root, prefix);
    std::fclose(out);
    std::string text(buffer, length);
    std::free(buffer);
    return text;
}

TEST(Tree, AddChildRules)
{
    TreeNode root;
    root.is_dir = true;
    TreeNode* file = tree_add_child(&root, "x", false, 10);
    EXPECT_EQ(tree_add_child(&root, "x", false, 99), file);
    EXPECT_FALSE(file->is_dir);
    EXPECT_EQ(file->size, 10u);  // the first file keeps its size

    EXPECT_EQ(tree_add_child(&root, "x", true, 0), file);
    EXPECT_TRUE(file->is_dir);  // promoted to a directory
    EXPECT_EQ(file->size, 0u);

    EXPECT_EQ(tree_add_child(&root, "x", false, 5), file);
    EXPECT_TRUE(file->is_dir);  // a file never demotes a directory

    TreeNode* other = tree_add_child(&root, "X", false, 1);  // byte-exact names
    EXPECT_NE(other, file);
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0]->name, "x");  // insertion order until printed
    EXPECT_EQ(root.children[1]->name, "X");
}

TEST(Tree, ManyChildrenStayUniqueThroughTheIndex)
{
    TreeNode root;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 200; ++i)
            tree_add_child(&root, "f" + std::to_string(i), false, static_cast<uint64_t>(i + round));
    ASSERT_EQ(root.children.size(), 200u);
    EXPECT_EQ(tree_add_child(&root, "f150", true, 0), root.children[150].get());
    EXPECT_TRUE(root.children[150]->is_dir);
    EXPECT_EQ(root.children[149]->size, 149u);
    const TreeCounts counts = tree_count(root);
    EXPECT_EQ(counts.directories, 1u);
    EXPECT_EQ(counts.files, 199u);
}

TEST(Tree, PathSplitting)
{
    TreeNode root;
    tree_add_path(&root, "a//b/", true, 0);
    tree_add_path(&root, "a/b/c.txt", false, 7);
    tree_add_path(&root, "", false, 1);   // no components: nothing added
    tree_add_path(&root, "//", true, 0);
    tree_add_path(&root, "d/", false, 3);  // kind comes from the flag, not the slash
    tree_add_path(&root, "e", true, 12);   // a directory entry's size is 0
    EXPECT_EQ(printed(&root),
              "├── a/\n"
              "│   └── b/\n"
              "│       └── c.txt (7 B)\n"
              "├── d (3 B)\n"
              "└── e/\n");
    const TreeCounts counts = tree_count(root);
    EXPECT_EQ(counts.directories, 3u);
    EXPECT_EQ(counts.files, 2u);
}

TEST(Tree, ByteOrderDirectoriesAndFilesMixed)
{
    TreeNode root;
    tree_add_path(&root, "z/", true, 0);
    tree_add_path(&root, "\xc3\xa9.txt", false, 1);  // bytes above 0x7f sort last
    tree_add_path(&root, "y", false, 2);
    tree_add_path(&root, "a.txt", false, 3);
    tree_add_path(&root, "B.txt", false, 4);
    tree_add_path(&root, "a", false, 5);
    EXPECT_EQ(printed(&root),
              "├── B.txt (4 B)\n"
              "├── a (5 B)\n"
              "├── a.txt (3 B)\n"
              "├── y (2 B)\n"
              "├── z/\n"
              "└── \xc3\xa9.txt (1 B)\n");
}

TEST(Tree, DocsExampleWithPrefix)
{
    TreeNode root;
    tree_add_path(&root, "docs/", true, 0);
    tree_add_path(&root, "docs/b.txt", false, 2048);
    tree_add_path(&root, "docs/a/x.bin", false, 10);
    EXPECT_EQ(printed(&root),
              "└── docs/\n"
              "    ├── a/\n"
              "    │   └── x.bin (10 B)\n"
              "    └── b.txt (2.0 KiB)\n");
    EXPECT_EQ(printed(&root, ">"),
              ">└── docs/\n"
              ">    ├── a/\n"
              ">    │   └── x.bin (10 B)\n"
              ">    └── b.txt (2.0 KiB)\n");
}

// The line of a chain a/a/.../a at the given depth (0 = first line).
std::string line_at(const std::string& text, std::size_t index)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i)
        start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

TEST(Tree, PrefixIsCutAt4095Bytes)
{
    // A chain of last children adds four spaces per level: 4 * 1023 = 4092,
    // and the next level is cut at 4095.
    std::string path;
    for (int i = 0; i < 1100; ++i)
        path += "a/";
    TreeNode root;
    tree_add_path(&root, path, true, 0);
    const std::string text = printed(&root);
    EXPECT_EQ(line_at(text, 1023), std::string(4092, ' ') + "└── a/");
    EXPECT_EQ(line_at(text, 1024), std::string(4095, ' ') + "└── a/");
    EXPECT_EQ(line_at(text, 1099), std::string(4095, ' ') + "└── a/");

    // With a sibling after every directory the prefix grows by "│   "
    // (6 bytes); the line under the deepest directory is cut to 4095 bytes.
    TreeNode wide;
    std::string deep;
    for (int i = 0; i < 700; ++i) {
        deep += "a/";
        tree_add_path(&wide, deep + "z", false, 0);
    }
    const std::string wide_text = printed(&wide);
    std::string full = "    ";  // the root's only child is its last
    for (int i = 0; i < 699; ++i)
        full += "│   ";
    EXPECT_EQ(line_at(wide_text, 700), full.substr(0, 4095) + "└── z (0 B)");
    EXPECT_EQ(line_at(wide_text, 2 * 700 - 1), "    └── z (0 B)");
}

TEST(Tree, LongestPathDoesNotExhaustTheStack)
{
    // 65535 bytes, 32768 components: the deepest tree a stored path can make.
    std::string path;
    while (path.size() + 2 <= 65534)
        path += "a/";
    path += "f";
    ASSERT_EQ(path.size(), 65535u);
    auto root = std::make_unique<TreeNode>();
    tree_add_path(root.get(), path, false, 1);
    const TreeCounts counts = tree_count(*root);
    EXPECT_EQ(counts.directories, 32767u);
    EXPECT_EQ(counts.files, 1u);
    std::FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    tree_print(sink, root.get(), "");
    std::fclose(sink);
    root.reset();  // the destructor frees the chain without recursing
}

// The count that FreeAllocatesNothing reads must see every form of
// allocation, and each form must be freed by its own deallocation, also in
// the sanitizer build, whose runtime supplies every form this program leaves
// out and checks that each block is freed by the matching function.
TEST(CountingAllocator, CountsEveryFormAndFreesItWithItsPair)
{
    const struct {
        const char* form;
        void* (*allocate)();
        void (*release)(void*);
    } cases[] = {
        {"new", [] { return ::operator new(24); }, [](void* block) { ::operator delete(block); }},
        {"new sized delete", [] { return ::operator new(24); },
         [](void* block) { ::operator delete(block, 24); }},
        {"new[]", [] { return ::operator new[](24); }, [](void* block) { ::operator delete[](block); }},
        {"new[] sized delete", [] { return ::operator new[](24); },
         [](void* block) { ::operator delete[](block, 24); }},
        {"nothrow new", [] { return ::operator new(24, std::nothrow); },
         [](void* block) { ::operator delete(block); }},
        {"nothrow new[]", [] { return ::operator new[](24, std::nothrow); },
         [](void* block) { ::operator delete[](block); }},
    };
    for (const auto& c : cases) {
        const unsigned long before = allocation_count();
        void* block = c.allocate();
        EXPECT_EQ(allocation_count() - before, 1u) << c.form;
        ASSERT_NE(block, nullptr) << c.form;
        std::memset(block, 0x5a, 24);
        c.release(block);
    }
}

// Freeing runs in destructors, also while the program ends for want of
// memory: it must not need any.
TEST(Tree, FreeAllocatesNothing)
{
    TreeNode root;
    std::string deep;
    for (int i = 0; i < 300; ++i) {
        deep += "d" + std::to_string(i) + "/";
        for (int j = 0; j < 20; ++j)  // past the size at which a name index is built
            tree_add_path(&root, deep + "f" + std::to_string(j), false, 1);
    }
    ASSERT_EQ(tree_count(root).files, 6000u);
    const unsigned long before = allocation_count();
    tree_free(&root);
    EXPECT_EQ(allocation_count() - before, 0u);
    EXPECT_TRUE(root.children.empty());
    EXPECT_EQ(root.child_index, nullptr);
}

TEST(Tree, FreeLeavesAnEmptyRoot)
{
    TreeNode root;
    tree_add_path(&root, "a/b/c", false, 1);
    tree_add_path(&root, "a/d", false, 1);
    tree_free(&root);
    EXPECT_TRUE(root.children.empty());
    tree_add_path(&root, "x", false, 1);  // still usable
    EXPECT_EQ(tree_count(root).files, 1u);
}

}  // namespace
