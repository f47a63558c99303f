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

// Sets the C library's allocator for a process whose threads allocate and
// free blocks of kilobytes to megabytes by the thousand: each thread's heap
// grows 16 MiB at a time rather than by the block asked for, and blocks up
// to 32 MiB come from the heaps at once rather than after the threshold has
// crept up to them. Growing a heap or mapping a block takes the address
// space's lock for writing, which stalls every other thread's page faults:
// with the defaults, creating an archive of 20,000 small files on 15 threads
// spent a quarter of its worker time there. The pages of the reserve are
// only touched when used. Call once at start-up, before any thread.
void tune_allocator();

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
