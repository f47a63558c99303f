// Placeholder bodies until each verb is built; each file that defines a verb
// removes its line here.
#include <cstdio>

#include "rescue/verbs.h"
#include "util/alloc.h"

static int pending(const char* verb)
{
    std::fprintf(stderr, "%s: %s is not built yet\n", program_name, verb);
    return 1;
}

int rescue_protect(int, char**) { return pending("protect"); }
int rescue_verify(int, char**) { return pending("verify"); }
int rescue_repair(int, char**) { return pending("repair"); }
