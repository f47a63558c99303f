#include "rescue/verbs/rescue_main.h"

#include <signal.h>

#include <cstring>
#include <new>

#include "rescue/verbs/verbs.h"
#include "util/alloc.h"
#include "util/interrupt_cleanup.h"
#include "util/progress.h"
#include "util/publish.h"

namespace {

constexpr const char* USAGE_TEXT =
    "Usage: ulvar-rescue protect [-p PERCENT] [-s SECTOR] [-o RECORD] ARCHIVE\n"
    "       ulvar-rescue verify  [-R RECORD] ARCHIVE\n"
    "       ulvar-rescue repair  [-R RECORD] [-o OUTPUT] ARCHIVE\n"
    "       ulvar-rescue salvage [-R RECORD] [--partial DIR] DAMAGED OUTPUT\n"
    "       ulvar-rescue -h | --help | --version\n";

struct Verb {
    const char* name;
    int (*run)(int, char**);
};

constexpr Verb VERBS[] = {
    {"protect", rescue_protect},
    {"verify", rescue_verify},
    {"repair", rescue_repair},
    {"salvage", rescue_salvage},
};

}  // namespace

void print_rescue_usage(std::FILE* stream)
{
    std::fputs(USAGE_TEXT, stream);
}

int rescue_main(int argc, char** argv)
{
    set_program_name("ulvar-rescue");
    // As in ulvar: a signal removes the temporary files before the program
    // ends, and a file-size limit surfaces as EFBIG at the write that
    // crosses it, reported as an I/O error, instead of killing the process.
    install_interrupt_cleanup();
    signal(SIGXFSZ, SIG_IGN);
    // Read the umask now, while no other thread can create files.
    (void)new_file_mode();
    progress_init();
    if (argc < 2) {
        print_rescue_usage(stderr);
        return 1;
    }
    const char* first = argv[1];
    if (std::strcmp(first, "-h") == 0 || std::strcmp(first, "--help") == 0) {
        print_rescue_usage(stdout);
        return 0;
    }
    if (std::strcmp(first, "--version") == 0) {
        std::printf("ulvar-rescue %s\n", ULVAR_VERSION);
        return 0;
    }
    try {
        for (const Verb& verb : VERBS)
            if (std::strcmp(first, verb.name) == 0)
                return verb.run(argc - 1, argv + 1);
    } catch (const std::bad_alloc&) {
        die_out_of_memory();
    }
    std::fprintf(stderr, "%s: unknown command '%s'\n", program_name, first);
    print_rescue_usage(stderr);
    return 1;
}
