// A file written under a temporary name in the directory of its final path
// and renamed over that path only once it is complete: whoever opens the
// final path sees the old file or the whole new one, never a part of it.
//
//   AtomicOutput out;
//   if (int error = out.create(path))   ... cannot create (nothing to undo)
//   ... write through out.stream() or out.fd() ...
//   if (int error = out.finish(mode))   ... a write-back failure at the close
//   if (int error = out.commit())       ... the rename failed
//
// create() makes "<directory of path>/.orvane-tmp-XXXXXX" exclusively with
// owner-only permissions and registers it for removal should a signal end
// the program (util/interrupt_cleanup.h). Until commit() succeeds, discard()
// and the destructor close and remove the temporary file: every way out of
// a failed or interrupted write leaves the final path exactly as it was.
// The final path is taken as it is: a symbolic link there is replaced, not
// followed (follow_final_links resolves one first where that is wanted).
// Nothing here forces data to stable storage; a caller that needs it calls
// flush() and fsync(fd()) before finish().
//
// Functions returning int give 0 or an errno value, and print nothing.
// One owner per thread; owners in different threads are independent.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

class AtomicOutput {
public:
    AtomicOutput() = default;
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;
    ~AtomicOutput() { discard(); }

    int create(const std::string& final_path);

    // The open temporary file (read and write); -1 when there is none.
    int fd() const;
    // A buffered stream on fd(), opened on first use; null when it cannot be.
    std::FILE* stream();
    // "<directory>/.orvane-tmp-XXXXXX", as created.
    const std::string& temp_path() const { return temp_path_; }

    // Writes out the stream's buffer; a write error met earlier on the
    // stream counts too (EIO when it left no errno).
    int flush();
    // flush(), then the permission bits (a failure to set them is not an
    // error: the file keeps owner-only bits), then the close.
    int finish(mode_t mode);
    // Renames the finished file over the final path. On success nothing is
    // left to remove; on failure the temporary file is removed.
    int commit();
    // As commit(), but only where the final path names nothing: when a file
    // appeared there, EEXIST comes back and the finished temporary file is
    // kept (for commit() or discard()). The rename cannot replace what
    // appears at the same instant (renameat2 RENAME_NOREPLACE, or a hard link
    // where the file system has no such rename).
    int commit_new();
    // Closes and removes the temporary file unless committed; idempotent.
    void discard();

private:
    int close_file();
    // After the rename: error 0 leaves nothing to remove; else discard().
    int finish_commit(int error);

    std::string temp_path_;
    std::string temp_name_;   // the last component of temp_path_
    std::string final_name_;  // the last component of the final path
    int dir_fd_ = -1;         // the directory both names are in
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    int ticket_ = -1;         // the interrupt cleanup that removes the file
};

// The permission bits a newly created file gets: 0666 less the umask. The
// umask is read once, on the first call (make that call before starting
// threads: reading the umask sets it for a moment).
mode_t new_file_mode();

// The file that writing through path would reach: symbolic links at the
// last component are followed (relative targets from the link's own
// directory) until a name is not a link or does not exist. 0 with *target,
// or an errno value (ELOOP after 40 links).
int follow_final_links(const std::string& path, std::string* target);
