// The two halves of a path, taken lexically (nothing is looked up).
#pragma once

#include <string>

// Part before the last '/'; "." without one; "/" when the only '/' is first.
std::string parent_directory(const std::string& path);

// The part after the last '/': empty for "/" or "dir/".
std::string last_path_component(const std::string& path);
