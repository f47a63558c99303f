// Placeholder entry until the option scan is built.
#include "cli/program.h"

#include "util/alloc.h"

void print_usage(std::FILE* stream)
{
    std::fprintf(stream, "Usage: %s -c|-d|-l|-t|-a|-i|-tr [options] <input> [output] [selectors...]\n", program_name);
}

int run_program(int argc, char** argv)
{
    set_program_name(argc > 0 ? argv[0] : nullptr);
    print_usage(stderr);
    return 1;
}
