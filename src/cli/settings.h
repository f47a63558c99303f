// Per-run records built by the option scan and handed to the modes.
#pragma once

#include "codec/encode_settings.h"
#include "fs/overwrite_policy.h"

enum class RunMode { none, compress, decompress, list, test, append, inspect, tree };
