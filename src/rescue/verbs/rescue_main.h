// Entry of ulvar-rescue: picks the verb, runs it, returns the exit status
// (0 success, 1 usage, 2 I/O, 3 damage). Each verb parses its own options.
#pragma once

#include <cstdio>

int rescue_main(int argc, char** argv);
void print_rescue_usage(std::FILE* stream);
