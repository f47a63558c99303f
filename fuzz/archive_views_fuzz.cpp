// Arbitrary bytes as a whole archive, through the three views and the
// validating scan.
#include "archive/archive_index.h"
#include "cli/views.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    silence_program_output();
    std::string path = bytes_as_file(data, size);
    EntryFilter everything;
    EntryFilter some;
    some.selectors.push_back("a");
    some.year = 2024;
    list_archive(path.c_str(), everything);
    inspect_archive(path.c_str(), some);
    print_archive_tree(path.c_str(), everything);
    ArchiveIndex index;
    uint64_t end_marker = 0;
    std::string problem;
    scan_archive(path.c_str(), &index, &end_marker, &problem);
    return 0;
}
