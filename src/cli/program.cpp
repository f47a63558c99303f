#include "cli/program.h"

#include <cstddef>
#include <new>

#include "cli/append.h"
#include "cli/options.h"
#include "cli/views.h"
#include "fs/create.h"
#include "fs/extract.h"
#include "util/alloc.h"

int dispatch_mode(const CommandLine& line)
{
    const auto& positionals = line.positionals;
    const std::size_t count = positionals.size();
    // parse_command_line accepts no line without a mode and a positional.
    if (count == 0) {
        print_usage(stderr);
        return 1;
    }
    const char* archive = positionals[0];
    switch (line.mode) {
    case RunMode::compress:
        return create_archive(positionals.data(), 1, count > 1 ? positionals[1] : nullptr,
                              line.settings, line.policy);
    case RunMode::append:
        return append_to_archive(archive, positionals.data() + 1, count - 1, line.settings);
    case RunMode::decompress:
        return extract_archive(archive, count > 1 ? positionals[1] : nullptr, line.policy, true,
                               mode_filter(line));
    case RunMode::test:
        return extract_archive(archive, nullptr, line.policy, false, mode_filter(line));
    case RunMode::list:
        return list_archive(archive, mode_filter(line));
    case RunMode::inspect:
        return inspect_archive(archive, mode_filter(line));
    case RunMode::tree:
        return print_archive_tree(archive, mode_filter(line));
    case RunMode::none:
        break;
    }
    print_usage(stderr);
    return 1;
}

int run_program(int argc, char** argv)
{
    set_program_name(argc > 0 ? argv[0] : nullptr);
    // The standard containers report exhaustion by throwing (a hostile
    // archive can make the tree view hold many nodes); the program has one
    // way to end on it, the same as for every other allocation.
    try {
        CommandLine line;
        int status = parse_command_line(argc, argv, &line, stdout, stderr);
        if (status != PARSE_RUN)
            return status;
        return dispatch_mode(line);
    } catch (const std::bad_alloc&) {
        die_out_of_memory();
    }
}
