// Allocation helpers and the program's name.
//
// The *_or_die helpers never return null: a request of 0 bytes becomes 1, and
// exhaustion ends the process through die_out_of_memory() with exit status 2.
// Codec libraries (BCH, Reed-Solomon, checksums) do not use them: they report
// exhaustion as an ordinary failure so that a caller may recover.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

// Name used at the start of every diagnostic; set once at start-up.
extern const char* program_name;

// Sets program_name from argv[0]: the text after the last '/', or all of it.
void set_program_name(const char* argv0);

[[noreturn]] void die_out_of_memory();
void* alloc_or_die(std::size_t size);
void* realloc_or_die(void* block, std::size_t size);
char* strdup_or_die(const char* text);

// Owner for blocks that come from malloc/realloc (the buffers passed between
// the codec layers), so that every path out releases them.
struct FreeDeleter {
    void operator()(void* block) const noexcept { std::free(block); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;
