// Append mode (-a). Returns the exit status.
#pragma once

#include <cstddef>

#include "cli/settings.h"

int append_to_archive(const char* archive_path, const char* const* inputs, std::size_t input_count,
                      const EncodeSettings& settings);
