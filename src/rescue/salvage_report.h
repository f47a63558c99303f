// The lines salvage prints on standard output: one per entry found, then a
// summary.
//
//   PATH recovered
//   PATH recovered (N bytes corrected)
//   PATH lost: REASON
//
// each followed by "; written since the record was made" for an entry of
// the part of an archive that changed since its record was made.
// N counts the bytes of the entry (header and stored data) that differ from
// the ones read. A stored path is printed as ulvar prints one (util/printable.h:
// control bytes as a backslash and three octal digits), and a path that holds
// control bytes is flagged with "; path holds control bytes".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

bool has_control_bytes(std::string_view path);

void report_recovered(std::FILE* stream, std::string_view path, uint64_t corrected_bytes, bool since = false);
void report_lost(std::FILE* stream, std::string_view path, const char* reason, bool since = false);
