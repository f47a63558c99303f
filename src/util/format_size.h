// Byte counts in the human-readable form of every report line: "%llu B"
// below 1024, else one decimal and the largest unit (KiB to TiB) that
// leaves a value below 1024, chosen before rounding.
#pragma once

#include <cstdint>
#include <string>

std::string format_size(uint64_t bytes);
