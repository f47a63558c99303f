/*
 * Wraps the C allocator so that failure ends the process with a message naming the program.
 */
#include "util/alloc.h"

#include <cstdio>
#include <cstring>

const char* program_name = "ulvar";

void set_program_name(const char* argv0)
{
    if (argv0 == nullptr || *argv0 == '\0')
        return;
    // program_name points into argv0 and is no copy, so that string must outlive it.
    const char* slash = std::strrchr(argv0, '/');
    program_name = slash ? slash + 1 : argv0;
}

void die_out_of_memory()
{
    std::fprintf(stderr, "%s: out of memory\n", program_name);
    std::exit(2);
}

void* alloc_or_die(std::size_t size)
{
    // malloc(0) may return null, which would pass for exhaustion.
    void* block = std::malloc(size ? size : 1);
    if (block == nullptr)
        die_out_of_memory();
    return block;
}

void* realloc_or_die(void* block, std::size_t size)
{
    void* grown = std::realloc(block, size ? size : 1);
    if (grown == nullptr)
        die_out_of_memory();
    return grown;
}

char* strdup_or_die(const char* text)
{
    std::size_t length = std::strlen(text);
    char* copy = static_cast<char*>(alloc_or_die(length + 1));
    std::memcpy(copy, text, length + 1);
    return copy;
}
