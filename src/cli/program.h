// The program entry: parses the whole command line, runs one mode, returns
// the exit status (0 ok, 1 usage, 2 I/O, 3 corrupt data).
#pragma once

#include <cstdio>

int run_program(int argc, char** argv);
void print_usage(std::FILE* stream);
