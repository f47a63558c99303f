// Arbitrary bytes as a sequence of entry headers: the reader must refuse or
// accept without crashing, and never accept a path the safety rules refuse.
#include <cstdio>
#include <cstdlib>

#include "archive/format.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (stream == nullptr)
        return 0;
    EntryRecord record;
    while (read_entry_header(stream, &record) == 0) {
        if (!stored_path_is_safe(record.path) || record.path.empty() || record.level > 9 ||
            record.rs_level > 4)
            std::abort();
        if (record.stored_size > static_cast<uint64_t>(INT64_MAX) ||
            fseeko(stream, static_cast<off_t>(record.stored_size), SEEK_CUR) != 0)
            break;
    }
    std::fclose(stream);
    return 0;
}
