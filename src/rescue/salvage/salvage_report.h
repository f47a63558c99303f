// The lines salvage prints on standard output: one per entry found, then a
// summary.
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
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

bool has_control_bytes(std::string_view path);

void report_recovered(std::FILE* stream, std::string_view path, uint64_t corrected_bytes, bool since = false);
void report_lost(std::FILE* stream, std::string_view path, const char* reason, bool since = false);
// lost: the first and last byte of each range of the content not proven,
// in order ("lost bytes none" when every byte was).
void report_partial(std::FILE* stream, std::string_view partial_path,
                    const std::vector<std::pair<uint64_t, uint64_t>>& lost);
