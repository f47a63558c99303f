// Files as the rescue program uses them: regular files only, read and written
// by position (util/open_file.h) so that threads share one descriptor; new
// files are published through util/publish.h. Nothing here prints; failures
// come back as a sentence for the caller to print.
#pragma once

#include <cstdint>
#include <string>

#include "util/open_file.h"
#include "util/publish.h"

enum class OpenOutcome { ok, missing, not_regular, failed };

// Opens a regular file for reading without ever blocking (a FIFO is refused,
// not opened for a writer to appear). On failure *problem says why, e.g.
// "cannot open a.ulvr: No such file or directory" or "a.ulvr is not a
// regular file".
OpenOutcome open_regular(const char* path, Fd* fd, uint64_t* size, std::string* problem);

// Whether path names something other than a regular file (a directory, FIFO,
// device or socket), following symbolic links. false when it does not exist.
bool exists_but_not_regular(const char* path);

// Copies bytes [offset, offset + length) of from_fd to the same place of
// to_fd the way the system copies files: copy_file_range, so that the file
// system may share the blocks (a reflink) or copy them in the kernel, and
// plain reads and writes where that is refused or fails (which then tell
// which side failed). Returns the bytes copied, less than length only at the
// end of from_fd, or -1 with errno and *write_failed (whether writing
// failed rather than reading).
int64_t copy_at(int from_fd, int to_fd, uint64_t offset, uint64_t length, bool* write_failed);

// "cannot <verb> <path>: <system's error text>".
std::string io_problem(const char* verb, const std::string& path, int error_number);

// The sentence for a PublishFile that could not be created beside target:
// "cannot create a temporary file beside <target>: <error>".
std::string create_problem(const std::string& target, int error_number);
// The sentence for a failed commit, by the step that failed: the sync
// ("cannot write <temporary>: ..."), the rename ("cannot <rename_verb>
// <target>: ...") or the directory sync.
std::string commit_problem(const PublishFile& file, int error_number,
                           const char* rename_verb = "rename the new file to");
