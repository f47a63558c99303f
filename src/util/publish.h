// Publishing a file: the one way both programs write a file that has a name
// another program may open. The content goes to a temporary file beside
// the target and is renamed over it only once complete and on stable
// storage, so whoever opens the target sees the old file or the whole new
// one, and a failure or a signal leaves the old file as it was.
//
//   PublishFile out;
//   if (int error = out.create(target, attributes))  ... nothing to undo
//   ... write through out.stream(), or out.fd() (then out.wrote(n)) ...
//   if (int error = out.commit())  ... out.failed_step() says where
//   ... only now report the file as written ...
//
// The steps, and what a power cut at each leaves:
//  1. create(): "<dir>/.<target name>.tmp-XXXXXX" is made exclusively,
//     owner-only (0600), given the attributes' owner and group where the
//     process may, and registered for removal should a signal end the
//     program (util/interrupt_cleanup.h). Power cut: the target is the old
//     file; the temporary may remain, empty or partial, under a dot name
//     that starts with the target's own name.
//  2. Writes. Every few MiB written, write-back of the file is started
//     (sync_file_range) without waiting, so the sync of step 3 finds little
//     left to do. Power cut: as in 1.
//  3. commit(): the stream is flushed, the permission bits and the
//     modification time of the attributes are set (after the last write,
//     which would clear set-id bits and move the time), the file is synced
//     (fdatasync; fsync when times or an owner were given) and closed.
//     Power cut: as in 1; the temporary may now be whole.
//  4. The rename over the target (commit_new: only when no file has that
//     name). Atomic for readers at once; power cut: the target is the old
//     file or the whole new one, never a part of it.
//  5. The directory is synced. From its return on the new file is the
//     target across a power cut; only then does commit() return 0.
// A failure at 3 or 4 removes the temporary; at 5 (EIO from the directory
// sync) the new file has the name but may not survive a power cut. A file
// system that cannot sync a directory (EINVAL) counts as synced.
//
// Batches of small files (extraction) split commit in two: prepare() does
// step 3 without the sync, sync_file_system() syncs all of them in one
// call, then each is published with commit_prepared(true), and the renames
// are made durable by sync_directory() on each directory, or by one more
// sync_file_system(). Until that last sync returns, a power cut leaves each
// target old or whole, never partial.
//
// The target is taken as it is: a symbolic link there is replaced, not
// followed (follow_final_links resolves one first where that is wanted).
// Functions returning int give 0 or an errno value, and print nothing.
// One owner per thread; owners in different threads are independent.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

class FileLock;

// What a published file gets besides its bytes.
struct PublishAttributes {
    mode_t mode = 0600;              // permission bits, set-id bits included
    uid_t owner = static_cast<uid_t>(-1);  // -1: the creating process's
    gid_t group = static_cast<gid_t>(-1);  // -1: as the directory gives it
    bool keep_time = false;          // set mtime (and the access time) at commit
    timespec atime{};
    timespec mtime{};
};

// The mode, owner, group and times of an existing file, for a file that
// takes its place (a repaired archive).
PublishAttributes attributes_of(const struct stat& status);

// Where commit() failed.
enum class PublishStep { none, sync, rename, directory };

class PublishFile {
public:
    PublishFile() = default;
    PublishFile(const PublishFile&) = delete;
    PublishFile& operator=(const PublishFile&) = delete;
    ~PublishFile() { discard(); }

    int create(const std::string& target, const PublishAttributes& attributes = {});

    // The open temporary file (read and write); -1 when there is none.
    int fd() const;
    // A buffered stream on fd(), opened on first use; null when it cannot be.
    // Its writes count for write-back on their own.
    std::FILE* stream();
    // "<directory>/.<name>.tmp-XXXXXX", as created (kept after a failure,
    // for the message that names it, until the next create).
    const std::string& temp_path() const { return temp_path_; }
    const std::string& target() const { return target_; }

    // Tells that count more bytes were written through fd(); starts
    // write-back every few MiB. Safe from several threads at once.
    void wrote(uint64_t count);
    // Writes out the stream's buffer; a write error met earlier on the
    // stream counts too (EIO when it left no errno).
    int flush();
    // An exclusive lock on the temporary's open file description (util/
    // file_lock.h), so the new name is locked from its first instant. Take
    // it before commit; the lock outlives the owner's descriptor.
    int lock(FileLock* lock);

    // Steps 3 to 5: replaces the target.
    int commit();
    // Steps 3 to 5, refusing a target that exists: EEXIST then, with the
    // existing file untouched and the temporary kept, complete and synced,
    // for commit_prepared (to replace the file after all) or discard().
    int commit_new();
    PublishStep failed_step() const { return failed_step_; }

    // Step 3 without the sync (the caller syncs the file system, see
    // sync_file_system); the descriptor is closed.
    int prepare();
    // Steps 4 and, unless defer_directory, 5 for a prepared file whose data
    // the caller has made durable.
    int commit_prepared(bool defer_directory);

    // Closes and removes the temporary file unless committed; idempotent.
    void discard();

private:
    int finish(bool sync);
    int sync_and_publish(bool replace);
    int publish(bool replace, bool defer_directory);
    int close_file();

    std::string target_;
    std::string temp_path_;
    std::string temp_name_;   // the last component of temp_path_
    std::string final_name_;  // the last component of the target
    PublishAttributes attributes_;
    std::string directory_;   // the directory both names are in
    int dir_fd_ = -1;         // open on it, shared with other owners
    bool dir_syncable_ = false;
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    int ticket_ = -1;         // the interrupt cleanup that removes the file
    std::atomic<uint64_t> unflushed_{0};  // bytes written since write-back was last started
    PublishStep failed_step_ = PublishStep::none;
};

// Syncs the file system that holds the directory path (syncfs; sync() when
// the directory cannot be opened for reading): after it, the data of every
// prepared file on it is on stable storage.
int sync_file_system(const std::string& path);
// Syncs a directory, so renames in it survive a power cut. EINVAL (a file
// system that does not sync directories) counts as done.
int sync_directory(const std::string& directory);

// The permission bits a newly created file gets: 0666 less the umask. The
// umask is read once, on the first call (make that call before starting
// threads: reading the umask sets it for a moment).
mode_t new_file_mode();

// The file that writing through path would reach: symbolic links at the
// last component are followed (relative targets from the link's own
// directory) until a name is not a link or does not exist. 0 with *target,
// or an errno value (ELOOP after 40 links).
int follow_final_links(const std::string& path, std::string* target);
