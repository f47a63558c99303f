// The salvage report (rescue/salvage/salvage_report.h) as lines: one per
// entry found, written as the walk tells them.
//
//   PATH recovered
//   PATH recovered (N bytes corrected)
//   PATH lost: REASON
//   DIR/PATH.partial: lost bytes A-B, C-D   (salvage --partial DIR)
//
// each followed by "; written since the record was made" for an entry of
// the part of an archive that changed since its record was made.
// N counts the bytes of the entry (header and stored data) that differ from
// the ones read. A stored path is printed as ulvar prints one (util/printable.h:
// control bytes as a backslash and three octal digits), and a path that holds
// control bytes is flagged with "; path holds control bytes".
// A partial file that could not be written is said on standard error, after
// the program's name, once the lines before it are flushed.
#pragma once

#include <cstdio>
#include <string_view>

#include "rescue/salvage/salvage_report.h"

bool has_control_bytes(std::string_view path);

// A reporter that writes the report lines to stream.
SalvageReporter salvage_reporter(std::FILE* stream);
