// What to do about a file that is already where a new one is to be written.
#pragma once

enum class OverwritePolicy { ask, force, no_clobber };

// The overwrite decision. `skip` is a refusal (an answer other than y, or
// --no-clobber); `no_answer` means the question got no answer (standard
// input ended): the file is kept, and nothing was decided.
enum class Overwrite { proceed, skip, no_answer };
