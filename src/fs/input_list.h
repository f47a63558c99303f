// Turning command-line inputs into the sorted list of files and directories
// to store.
//
// Every command-line input is resolved lexically to an absolute path ("."
// dropped, ".." removes a component, links kept), which names it in
// messages, and stored under its last component; its content is read
// through the input as typed. Directories are walked by handle (fs/walk.h),
// at any depth, following symbolic links without looping and without
// walking a directory twice. The list is sorted by stored path. The final
// pass drops the archive being written and unreadable files. What is left
// out is told to the reporter (fs/fs_report.h), in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FsReporter;

// Device and inode from a file status: two paths name the same file exactly
// when their identities are equal, however the paths are spelled.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

struct InputItem {
    std::string source_path;  // absolute, '/' separators; the name messages show
    // Where the content is opened: the command-line input as typed, then the
    // names met by the walk, so that it leads to the very file whose status
    // was taken (a lexical source_path need not, after a link and "..").
    std::string read_path;
    std::string stored_path;  // directories end in '/'
    bool is_dir = false;
    uint32_t mode = 0;        // low 12 bits of the file mode
    int64_t mtime = 0;        // UTC seconds
    FileIdentity identity;    // of the file read (links followed); zero when unknown
    uint64_t size = 0;        // a file's length when the final pass opened it
    // A file the walk opened already, relative to its directory: 0 when it
    // is a readable regular file (mode, mtime, identity and size then come
    // from the open file), else the errno value that makes it unreadable;
    // NOT_OPENED for the final pass to open it.
    int opened = NOT_OPENED;
    static constexpr int NOT_OPENED = -1;
};

struct InputList {
    std::vector<InputItem> items;
};

// 0 with the list sorted by stored path and *dropped set to the number of
// entries that could not be collected (the walk's problems, and the files
// dropped in the final pass), or -1 after its event when a command-line
// input cannot be used (the items gathered so far stay in the list).
//
// exclusion_path (absolute, from absolute_path, or null) is the archive being
// written; a file item whose source path spells it is dropped with
// "skipping <path> (it is <exclusion_label>)". When exclusion_path names a
// file that exists at the time of the call, a file item with the same device
// and inode is dropped the same way, so that no spelling of the path (".",
// "..", symbolic or hard links) lets the archive be read into itself.
int collect_inputs(const char* const* inputs, std::size_t input_count, const char* exclusion_path,
                   const char* exclusion_label, InputList* list, std::size_t* dropped,
                   const FsReporter& reporter);

void add_input(InputList* list, const std::string& source_path, const std::string& stored_path,
               bool is_dir, uint32_t mode, int64_t mtime);
void free_input_list(InputList* list);
// Byte-wise over unsigned bytes; a prefix orders first.
int compare_by_stored_path(const InputItem& a, const InputItem& b);
// Sorts items by stored path, stably (equal paths keep their order), on
// every thread for a long list; the order is the same for every count.
void sort_by_stored_path(std::vector<InputItem>* items);

// The path itself when absolute, else the working directory, '/', the path.
// No normalisation.
std::string absolute_path(const char* path);
