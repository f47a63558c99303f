// A temporary file created beside a path, so that a rename can later put it
// in that path's place atomically (same directory, same file system).
#pragma once

#include <string>

#include "util/file_handle.h"

// Owns the stream and the name: unless kept, the file is closed and deleted
// when the owner goes away, so no failure path leaves a temporary behind.
struct TempFile {
    std::string name;
    FileHandle stream;
    bool kept = false;

    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    // Closes the stream (if open) and deletes the file.
    void discard();
};

// Creates "<parent of path>/.orvane-tmp-XXXXXX" exclusively, owner read/write
// only, and opens a read/write stream on it. On failure to create the file
// prints "cannot create temp file" and returns false; when only the stream
// cannot be opened, deletes the file silently and returns false.
bool create_temp_beside(const char* path, TempFile* temp);
