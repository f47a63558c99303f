// The walk below the command-line directories, by directory handle: each
// directory is listed through its own open descriptor and its entries are
// examined and opened relative to it, so no path length limits how deep a
// tree can be, and an item's status comes from the very file the walk
// reached.
//
// Symbolic links are followed. A link to a directory is walked after every
// real directory has been (in stored-path order), and only when the
// directory it leads to has not been walked at all in this run: links can
// neither make the walk run for ever (a link to an ancestor is a "directory
// loop") nor make it exponential (a directory reached again is "already
// walked"), and a real directory is always stored under its own name.
//
// Everything that should have been collected and could not be (an entry
// without a status, a directory that cannot be listed, a stored path too
// long for the format) is told to the reporter (fs/fs_report.h) and counted
// in problems(); special files and skipped links are told but not counted.
//
// The file system is looked at on every thread, the walk itself on one:
// below each directory it is given, the walk first surveys the tree in
// parallel (every directory listed once, through its own descriptor, its
// names looked at and its subdirectories opened relative to it), then
// goes through what the survey found depth first, in listing order, as if
// one thread had done everything in turn. What it adds and tells is
// therefore the same for every thread count.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "fs/fs_report.h"
#include "fs/input_list.h"

struct SurveyedDirectory;
struct SurveyedName;

// What the survey found, each directory by its identity: a directory
// reached under several names is listed once.
struct Survey {
    std::mutex mutex;  // guards directories while the survey runs
    std::map<FileIdentity, std::unique_ptr<SurveyedDirectory>> directories;
};

class DirectoryWalk {
public:
    DirectoryWalk(InputList* list, const FsReporter& reporter);
    ~DirectoryWalk();

    // Adds the contents of a command-line directory, open as dir_fd, below
    // stored_prefix (no trailing '/'); its own item is already in the list.
    // source and read are its source_path and read_path.
    void walk_root(int dir_fd, const std::string& source, const std::string& read,
                   const std::string& stored_prefix, const FileIdentity& identity);

    // Walks the links to directories met so far (and those met meanwhile).
    void finish();

    std::size_t problems() const { return problems_; }
    // Counts a problem met outside the walk (a command-line directory that
    // cannot be opened), already reported.
    void count_problem() { ++problems_; }

private:
    struct Names {
        std::string source;
        std::string read;
        std::string stored;  // without the trailing '/' of a directory
    };
    struct PendingLink {
        Names names;
        std::vector<FileIdentity> ancestors;  // the directories the link lies in
        bool operator>(const PendingLink& other) const { return names.stored > other.names.stored; }
    };

    const SurveyedDirectory* surveyed(int dir_fd, const FileIdentity& identity);
    void walk_listed(const SurveyedDirectory* dir_found, const Names& dir, std::vector<FileIdentity>* ancestors,
                     bool dedupe);
    void descend(const SurveyedName& found, const Names& child, std::vector<FileIdentity>* ancestors);
    void walk_link(const PendingLink& link);
    InputItem* add_item(Names names, bool is_dir, const struct stat& status);  // null when refused
    void problem(FsEvent event, const std::string& path, int error);

    InputList* list_;
    const FsReporter& reporter_;
    std::set<FileIdentity> walked_;
    Survey survey_;
    std::priority_queue<PendingLink, std::vector<PendingLink>, std::greater<PendingLink>> links_;
    std::size_t problems_ = 0;
};
