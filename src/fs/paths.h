// Path helpers of the file-system front end: lexical resolution of
// command-line inputs, the last component that names an input inside the
// archive, the parent of a path, and file identity. absolute_path is
// declared in fs/input_list.h and defined with these.
#pragma once

#include <cstddef>
#include <string>

#include "fs/input_list.h"
#include "util/path_names.h"

// Absolute form of path without touching the file system beyond reading the
// working directory: a relative path is joined to it, empty and "."
// components are dropped, ".." removes the component before it (nothing
// above the root), symbolic links are kept, no trailing '/' remains ("/"
// stays "/"). No length is too long. 0 with *resolved; -1 with errno set when
// the working directory cannot be read.
int resolve_input_path(const char* path, std::string* resolved);

// parent_directory and last_path_component: util/path_names.h.

struct stat;
FileIdentity file_identity_of(const struct stat& status);

// Identity of the file path names, following links. False when it has no
// status.
bool read_file_identity(const char* path, FileIdentity* identity);
