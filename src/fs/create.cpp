// Archive creation (-c) and the entry writer shared with append.
#include "fs/create.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/format.h"
#include "codec/entry_codec.h"
#include "codec/sha256.h"
#include "fs/paths.h"
#include "util/alloc.h"
#include "util/file_handle.h"
#include "util/format_size.h"

namespace {

// The first input without trailing '/', its first character always kept,
// followed by ".ulvr": photos/ -> photos.ulvr, / -> /.ulvr, . -> ..ulvr.
std::string derived_archive_name(const char* input)
{
    std::string name = input;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return name + ".ulvr";
}

// True when writing archive_path would destroy the single input: the same
// absolute path, or (however either is spelled) the same existing file.
bool output_is_the_input(const char* input, const char* archive_name,
                         const std::string& absolute_archive)
{
    std::string resolved;
    if (resolve_input_path(input, &resolved) == 0 && resolved == absolute_archive)
        return true;
    FileIdentity input_identity, output_identity;
    return read_file_identity(input, &input_identity) &&
           read_file_identity(archive_name, &output_identity) && input_identity == output_identity;
}

int write_directory_entry(std::FILE* out, const InputItem& item, const EncodeSettings& settings)
{
    EntryRecord record;
    record.path = item.stored_path;
    record.level = static_cast<uint8_t>(settings.level);
    record.rs_level = 0;
    record.flags = ENTRY_FLAG_DIR;
    sha256_compute(nullptr, 0, record.sha256);
    record.crc16 = 0xFFFF;  // CRC-16 of empty input
    record.bch_poly_id = 0;
    record.mode = item.mode;
    record.mtime = item.mtime;
    if (write_entry_header(out, record) != 0)
        return -1;
    std::printf("  %s/ (dir)\n", item.stored_path.c_str());
    return 0;
}

int write_file_entry(std::FILE* out, const InputItem& item, const EncodeSettings& settings,
                     uint64_t* total_orig, uint64_t* total_stored)
{
    const char* source = item.source_path.c_str();
    uint8_t* raw = nullptr;
    uint64_t orig_size = 0;
    if (read_whole_file(source, &raw, &orig_size) != 0) {
        std::fprintf(stderr, "%s: cannot read %s, aborting\n", program_name, source);
        return -1;
    }
    EncodedEntry encoded;
    int status;
    {
        MallocPtr<uint8_t> content(raw);  // released as soon as encoding is done
        status = encode_entry(content.get(), orig_size, settings, &encoded);
    }
    if (status != 0) {
        std::fprintf(stderr, "%s: failed to encode %s\n", program_name, source);
        return -1;
    }
    MallocPtr<uint8_t> stored(encoded.stored);

    EntryRecord record;
    record.path = item.stored_path;
    record.level = static_cast<uint8_t>(encoded.level_used);
    record.rs_level = static_cast<uint8_t>(settings.rs_level);
    record.flags = encoded.bch_applied ? ENTRY_FLAG_BCH : 0;
    record.bch_poly_id = encoded.bch_applied ? encoded.bch_poly_id : 0;
    record.orig_size = orig_size;
    record.stored_size = encoded.stored_size;
    record.blob_size = encoded.blob_size;
    std::memcpy(record.sha256, encoded.sha256, sizeof record.sha256);
    record.crc16 = encoded.crc16;
    record.mode = item.mode;
    record.mtime = item.mtime;
    if (write_entry_header(out, record) != 0)
        return -1;
    if (encoded.stored_size > 0 &&
        std::fwrite(stored.get(), 1, encoded.stored_size, out) != encoded.stored_size)
        return -1;

    double percent = orig_size == 0 ? 0.0
                                    : static_cast<double>(encoded.stored_size) * 100.0 /
                                          static_cast<double>(orig_size);
    std::printf("  %s  %s -> %s (%.1f%%)\n", item.stored_path.c_str(),
                format_size(orig_size).c_str(), format_size(encoded.stored_size).c_str(), percent);
    *total_orig += orig_size;
    *total_stored += encoded.stored_size;
    return 0;
}

// Removes the half-written archive; only a regular file is ours to remove
// (an output such as a device node is left alone).
void remove_archive(const char* archive_name, bool is_regular)
{
    if (is_regular)
        unlink(archive_name);
}

// Writes header, entries and end marker into the new archive and closes it.
// 0 on success; 2 after the failure was reported (the file is removed unless
// only the close failed).
int write_archive(const char* archive_name, const InputList& list, const EncodeSettings& settings,
                  uint64_t* total_orig, uint64_t* total_stored)
{
    FileHandle out(std::fopen(archive_name, "wb"));
    if (!out) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", program_name, archive_name,
                     std::strerror(errno));
        return 2;
    }
    struct stat status;
    bool is_regular = fstat(fileno(out.get()), &status) == 0 && S_ISREG(status.st_mode);
    // A failed header write shows at a later write or at the close.
    write_archive_header(out.get(), static_cast<uint32_t>(list.items.size()));
    if (write_entries(out.get(), list, settings, total_orig, total_stored) != 0) {
        out.close();
        remove_archive(archive_name, is_regular);
        return 2;
    }
    if (!write_end_marker(out.get())) {
        std::fprintf(stderr, "%s: write failed on %s: %s\n", program_name, archive_name,
                     std::strerror(errno));
        out.close();
        remove_archive(archive_name, is_regular);
        return 2;
    }
    // Buffered writes fail here at the latest; an error left on the stream
    // by a write whose result was not tested (the header) counts as well.
    errno = 0;
    bool failed = std::fflush(out.get()) != 0 || std::ferror(out.get());
    int error = errno;
    if (out.close() != 0) {
        failed = true;
        error = errno;
    }
    if (failed) {
        std::fprintf(stderr, "%s: error closing %s: %s\n", program_name, archive_name,
                     std::strerror(error != 0 ? error : EIO));
        return 2;
    }
    return 0;
}

}  // namespace

int write_entries(std::FILE* out, const InputList& list, const EncodeSettings& settings,
                  uint64_t* total_orig, uint64_t* total_stored)
{
    *total_orig = 0;
    *total_stored = 0;
    for (const InputItem& item : list.items) {
        int status = item.is_dir ? write_directory_entry(out, item, settings)
                                 : write_file_entry(out, item, settings, total_orig, total_stored);
        if (status != 0)
            return -1;
    }
    return 0;
}

int create_archive(const char* const* inputs, std::size_t input_count, const char* output_name,
                   const EncodeSettings& settings, OverwritePolicy policy)
{
    std::string archive_name = output_name != nullptr ? std::string(output_name)
                                                      : derived_archive_name(inputs[0]);
    std::string absolute_archive = absolute_path(archive_name.c_str());

    if (input_count == 1 && output_is_the_input(inputs[0], archive_name.c_str(), absolute_archive)) {
        std::fprintf(stderr, "%s: output would overwrite the input\n", program_name);
        return 1;
    }
    if (!confirm_overwrite(archive_name.c_str(), policy))
        return 0;

    InputList list;
    std::size_t dropped = 0;
    if (collect_inputs(inputs, input_count, absolute_archive.c_str(), "the output file", &list,
                       &dropped) != 0)
        return 2;

    uint64_t total_orig = 0, total_stored = 0;
    int status = write_archive(archive_name.c_str(), list, settings, &total_orig, &total_stored);
    if (status != 0)
        return status;

    std::printf("%s: wrote %s (%zu entries, %s -> %s)%s\n", program_name, archive_name.c_str(),
                list.items.size(), format_size(total_orig).c_str(),
                format_size(total_stored).c_str(), dropped > 0 ? " [some files skipped]" : "");
    return dropped > 0 ? 2 : 0;
}
