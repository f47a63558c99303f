// The in-memory tree drawn by the tree view (-tr): one node per distinct path
// component, built in archive order and sorted by name only when printed.
//
// A hostile archive may hold a stored path of 65535 bytes, that is up to
// 32768 nested components, so nothing here recurses over the tree's depth:
// printing and counting walk the tree with explicit stacks, and freeing,
// which must work with no memory to spare, walks it without any.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct TreeNode {
    std::string name;  // one component, without '/'; empty for the root
    bool is_dir = false;
    uint64_t size = 0;  // orig_size of the file entry that created the node; 0 for directories
    // Insertion order while the tree is built; sorted by tree_print. Nodes are
    // held by pointer so that a node, and its name, never move once created.
    std::vector<std::unique_ptr<TreeNode>> children;
    // Lookup by name, built once a directory has many children, so that a
    // flat directory of many entries does not cost a quadratic search.
    std::unique_ptr<std::unordered_map<std::string_view, TreeNode*>> child_index;

    TreeNode() = default;
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;
    // Frees the subtree without recursing over its depth.
    ~TreeNode();
};

// The child of parent named name (compared byte for byte), found or created.
// An existing file node becomes a directory (size 0) when a directory is
// added under its name; a file never turns a directory node into a file, and
// a second file keeps the first one's size.
TreeNode* tree_add_child(TreeNode* parent, std::string_view name, bool is_dir, uint64_t size);

// Adds one stored path below root: every component but the last as a
// directory, the last with the entry's kind and size. Empty components (a
// trailing '/', doubled separators) are dropped; a path with none adds nothing.
void tree_add_path(TreeNode* root, std::string_view path, bool is_dir, uint64_t size);

// Prints the children of node, sorted by name in byte order, each line
// starting with prefix; directories are followed by their own children. A
// prefix is cut at TREE_PREFIX_MAX bytes, or a little before where that
// would fall inside a UTF-8 character.
constexpr std::size_t TREE_PREFIX_MAX = 4095;
void tree_print(std::FILE* out, TreeNode* node, std::string_view prefix);

struct TreeCounts {
    uint32_t directories = 0;
    uint32_t files = 0;
};
// Every node below node (node itself excluded), by kind.
TreeCounts tree_count(const TreeNode& node);

// Releases every child of node; node itself is left empty.
void tree_free(TreeNode* node);
