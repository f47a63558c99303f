// The lines salvage prints on standard output: one per entry found, then a
// summary.
//
//   PATH recovered
//   PATH recovered (N bytes corrected)
//   PATH lost: REASON
//
// N counts the bytes of the entry (header and stored data) that differ from
// the ones read. A stored path is printed with every control byte (0x00..0x1F,
// 0x7F), and the backslash itself, written as a backslash and three octal
// digits, so that the line stays one line and can be read back unambiguously;
// a path that holds control bytes is flagged with "; path holds control
// bytes".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

std::string printable_path(std::string_view path);
bool has_control_bytes(std::string_view path);

void report_recovered(std::FILE* stream, std::string_view path, uint64_t corrected_bytes);
void report_lost(std::FILE* stream, std::string_view path, const char* reason);
