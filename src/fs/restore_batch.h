// Restored files published together: a tree of many small files costs a
// few syncs, not one per file, and every file is still reported restored
// only once it is on stable storage under its name.
//
// Each file is written to its temporary and prepared (util/publish.h: its
// bits set, closed, not synced) and joins the batch with the line that
// reports it. Publishing the batch syncs the file system once (the data of
// every file in it), renames each file over its name, syncs the file system
// again (the renames, and the directories made for them), and only then
// tells their lines (fs/fs_report.h), in the order they joined. A power cut
// before that leaves every name as it was or with its whole new file, never
// a partial one. (Each file system the files are on is synced, once each
// time.) Lines that must keep their place among the files' (a directory
// entry's) join as lines alone.
//
// The batch is published when it is full (in files, bytes or the
// directories they are in), and by the extraction before anything else is
// told or asked, so the output reads exactly as if every file had been
// published at its turn. A full batch is published on a thread of its own
// (batch_publish_ahead) while the next one fills, so the syncs overlap the
// decoding. Batches published one after another share their syncs: the
// sync that makes a batch's data durable also makes the renames of the
// batch before durable, so each batch costs one sync, not two, and the
// lines of a batch are told once the next batch's sync (or the last sync of
// batch_publish) has returned, before any line that follows them. The
// names of both count as waiting (batch_touches) until then.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/fs_report.h"
#include "util/publish.h"

struct BatchInFlight;

struct RestoreBatch {
    // The line an item is told with once it is in place: restored (the
    // corrections beside it) or stored_directory, for the stored path.
    struct Line {
        FsEvent event = FsEvent::restored;
        std::string path;
        int32_t rs_corrected = 0;
        int32_t bch_corrected = 0;
    };
    struct Item {
        std::unique_ptr<PublishFile> file;  // null: a line alone
        Line line;
    };
    std::vector<Item> items;
    std::unordered_set<std::string> targets;  // of the files waiting
    std::unordered_set<std::string> directories;  // their parents
    std::size_t files = 0;
    uint64_t bytes = 0;
    // The full batch before this one, being published on its own thread
    // (waited for when the owner goes, its lines then untold).
    std::shared_ptr<BatchInFlight> in_flight;
};

// Why path cannot take a restored file, or 0 when it can (nothing there, or
// a regular file to replace). A symbolic link is refused, not followed, so
// an archive can never make us write through one; a device, FIFO or socket
// would otherwise be replaced by the rename.
int restore_path_refusal(const std::string& path);

// Whether files wait in the batch, and whether path or a directory above
// it is one of their names (then what is done at path depends on them).
bool batch_waiting(const RestoreBatch& batch);
bool batch_touches(const RestoreBatch& batch, const std::string& path);

// Adds a prepared file of length bytes and its line; true when the batch
// is then full and should be published.
bool batch_add_file(RestoreBatch* batch, std::unique_ptr<PublishFile> prepared, uint64_t length,
                    RestoreBatch::Line line);
// Tells line now.
void tell_line(const RestoreBatch::Line& line, const FsReporter& reporter);
// Tells line now when no file waits, or after the files before it.
void batch_add_line(RestoreBatch* batch, RestoreBatch::Line line, const FsReporter& reporter);

// Publishes every waiting file and tells the lines; a file that could not
// be published is told as publish_failed (its target, the errno value) in
// its line's place.
void batch_publish(RestoreBatch* batch, const FsReporter& reporter);
// As batch_publish for the batch before (when there is one), and starts
// the publication of this one on its own thread, which leaves the batch
// empty to fill again.
void batch_publish_ahead(RestoreBatch* batch, const FsReporter& reporter);
