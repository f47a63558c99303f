// What to do about a file that is already where a new one is to be written.
#pragma once

enum class OverwritePolicy { ask, force, no_clobber };
