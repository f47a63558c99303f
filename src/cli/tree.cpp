#include "cli/tree.h"

#include <algorithm>

#include "cli/views.h"
#include "util/printable.h"

namespace {

// Below this many children a linear search is as fast as a hash lookup.
constexpr std::size_t CHILD_INDEX_THRESHOLD = 16;

TreeNode* find_child(TreeNode* parent, std::string_view name)
{
    if (parent->child_index) {
        auto found = parent->child_index->find(name);
        return found == parent->child_index->end() ? nullptr : found->second;
    }
    for (const auto& child : parent->children)
        if (child->name == name)
            return child.get();
    return nullptr;
}

void index_child(TreeNode* parent, TreeNode* child)
{
    if (parent->child_index) {
        parent->child_index->emplace(child->name, child);
        return;
    }
    if (parent->children.size() < CHILD_INDEX_THRESHOLD)
        return;
    auto index = std::make_unique<std::unordered_map<std::string_view, TreeNode*>>();
    index->reserve(parent->children.size() * 2);
    for (const auto& each : parent->children)
        index->emplace(each->name, each.get());
    parent->child_index = std::move(index);
}

void sort_children(TreeNode* node)
{
    // std::string compares through char_traits<char>, which orders bytes as
    // unsigned values: plain byte order, no locale.
    std::sort(node->children.begin(), node->children.end(),
              [](const std::unique_ptr<TreeNode>& a, const std::unique_ptr<TreeNode>& b) {
                  return a->name < b->name;
              });
}

// The longest start of text that has at most limit bytes and does not end
// inside a UTF-8 character (the prefix is built of multi-byte box-drawing
// characters, and half of one is no character at all).
std::size_t cut_length(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    std::size_t length = limit;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    return length;
}

void put_text(std::FILE* out, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace

TreeNode::~TreeNode()
{
    tree_free(this);
}

TreeNode* tree_add_child(TreeNode* parent, std::string_view name, bool is_dir, uint64_t size)
{
    if (TreeNode* existing = find_child(parent, name)) {
        if (is_dir && !existing->is_dir) {
            existing->is_dir = true;
            existing->size = 0;
        }
        return existing;
    }
    auto child = std::make_unique<TreeNode>();
    child->name.assign(name);
    child->is_dir = is_dir;
    child->size = size;
    TreeNode* created = child.get();
    parent->children.push_back(std::move(child));
    index_child(parent, created);
    return created;
}

void tree_add_path(TreeNode* root, std::string_view path, bool is_dir, uint64_t size)
{
    // Each non-empty component is held back until the next one shows up, so
    // that only the last is added with the entry's own kind and size.
    TreeNode* current = root;
    std::string_view pending;  // the component seen last, not yet added
    bool have_pending = false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start) {
            if (have_pending)
                current = tree_add_child(current, pending, true, 0);
            pending = path.substr(start, end - start);
            have_pending = true;
        }
        start = end + 1;
    }
    if (have_pending)
        tree_add_child(current, pending, is_dir, is_dir ? 0 : size);
}

void tree_print(std::FILE* out, TreeNode* node, std::string_view initial_prefix)
{
    struct Frame {
        TreeNode* node;
        std::size_t next;        // index of the next child to print
        std::size_t prefix_len;  // length of this node's children's prefix
    };
    // Every child prefix begins with its parent's (only the appended part is
    // ever cut), so one buffer cut back to the frame's length serves all levels.
    std::string prefix(initial_prefix.substr(0, cut_length(initial_prefix, TREE_PREFIX_MAX)));
    std::vector<Frame> stack;
    sort_children(node);
    stack.push_back({node, 0, prefix.size()});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.node->children.size()) {
            stack.pop_back();
            continue;
        }
        prefix.resize(frame.prefix_len);
        TreeNode* child = frame.node->children[frame.next].get();
        const bool last = ++frame.next == frame.node->children.size();
        put_text(out, prefix);
        put_text(out, last ? "└── " : "├── ");
        put_text(out, printable(child->name));
        if (!child->is_dir) {
            std::fprintf(out, " (%s)\n", format_size(child->size).c_str());
            continue;
        }
        put_text(out, "/\n");
        prefix.append(last ? "    " : "│   ");
        prefix.resize(cut_length(prefix, TREE_PREFIX_MAX));
        sort_children(child);
        stack.push_back({child, 0, prefix.size()});  // frame is not used past this point
    }
}

TreeCounts tree_count(const TreeNode& node)
{
    TreeCounts counts;
    std::vector<const TreeNode*> pending{&node};
    while (!pending.empty()) {
        const TreeNode* current = pending.back();
        pending.pop_back();
        for (const auto& child : current->children) {
            if (child->is_dir)
                ++counts.directories;
            else
                ++counts.files;
            pending.push_back(child.get());
        }
    }
    return counts;
}

void tree_free(TreeNode* node)
{
    // Runs in destructors, also while the program is ending for want of
    // memory, so it must not allocate: instead of a work list it walks down
    // through each node's last child, keeping the way back in the slot it
    // came through (the slot holds the parent's own parent meanwhile), and
    // frees each node once its children are gone.
    TreeNode* up = nullptr;  // parent of current; null while current is node
    TreeNode* current = node;
    for (;;) {
        current->child_index.reset();
        if (!current->children.empty()) {
            TreeNode* next = current->children.back().release();
            current->children.back().reset(up);
            up = current;
            current = next;
            continue;
        }
        if (current == node)
            return;
        delete current;  // no children left, so its own tree_free returns at once
        current = up;
        up = current->children.back().release();
        current->children.pop_back();
    }
}
