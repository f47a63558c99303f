// Turning command-line inputs into the sorted list of files and directories
// to store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct InputItem {
    std::string source_path;  // absolute, '/' separators
    std::string stored_path;  // directories end in '/'
    bool is_dir = false;
    uint32_t mode = 0;        // low 12 bits of the file mode
    int64_t mtime = 0;        // UTC seconds
};

struct InputList {
    std::vector<InputItem> items;
};

// 0 with the list sorted by stored path and *dropped set to the number of
// files dropped in the final pass (the archive itself, unreadable files);
// -1 after a message when a command-line input cannot be used.
int collect_inputs(const char* const* inputs, std::size_t input_count, const char* exclusion_path,
                   const char* exclusion_label, InputList* list, std::size_t* dropped);
void add_input(InputList* list, const std::string& source_path, const std::string& stored_path,
               bool is_dir, uint32_t mode, int64_t mtime);
void free_input_list(InputList* list);
int compare_by_stored_path(const InputItem& a, const InputItem& b);

// The path itself when absolute, else the working directory, '/', the path.
// No normalisation.
std::string absolute_path(const char* path);
