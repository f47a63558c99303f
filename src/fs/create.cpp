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
#include "fs/atomic_output.h"
#include "fs/paths.h"
#include "util/alloc.h"
#include "util/format_size.h"
#include "util/open_file.h"
#include "util/printable.h"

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

int write_directory_entry(std::FILE* out, const char* archive_name, const InputItem& item,
                          const EncodeSettings& settings)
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
    errno = 0;
    if (write_entry_header(out, record) != 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", program_name, printable(archive_name).c_str(),
                     std::strerror(errno != 0 ? errno : EIO));
        return -1;
    }
    std::printf("  %s/ (dir)\n", printable(item.stored_path).c_str());
    return 0;
}

// Reports a failed write of an entry to the archive being written.
int report_write_failure(const char* archive_name, int error)
{
    std::fprintf(stderr, "%s: cannot write %s: %s\n", program_name, printable(archive_name).c_str(),
                 std::strerror(error != 0 ? error : EIO));
    return -1;
}

int write_file_entry(std::FILE* out, const char* archive_name, const InputItem& item,
                     const EncodeSettings& settings, EntryTotals* totals)
{
    const std::string shown_source = printable(item.source_path);
    const char* source = shown_source.c_str();
    uint8_t* raw = nullptr;
    uint64_t orig_size = 0;
    ReadStatus seen;
    if (read_whole_file(item.read_path.c_str(), &raw, &orig_size, &seen) != 0) {
        std::fprintf(stderr, "%s: cannot read %s, aborting\n", program_name, source);
        return -1;
    }
    if (seen.changed) {
        std::fprintf(stderr, "%s: %s changed as we read it\n", program_name, source);
        ++totals->changed;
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
    // The status of the file whose content was read, not of whatever the
    // name led to when the inputs were collected.
    record.mode = seen.mode;
    record.mtime = seen.mtime;
    errno = 0;
    if (write_entry_header(out, record) != 0)
        return report_write_failure(archive_name, errno);
    if (encoded.stored_size > 0 &&
        std::fwrite(stored.get(), 1, encoded.stored_size, out) != encoded.stored_size)
        return report_write_failure(archive_name, errno);

    double percent = orig_size == 0 ? 0.0
                                    : static_cast<double>(encoded.stored_size) * 100.0 /
                                          static_cast<double>(orig_size);
    std::printf("  %s  %s -> %s (%.1f%%)\n", printable(item.stored_path).c_str(),
                format_size(orig_size).c_str(), format_size(encoded.stored_size).c_str(), percent);
    totals->orig += orig_size;
    totals->stored += encoded.stored_size;
    return 0;
}

// Writes header, entries and end marker into a temporary file beside target
// and renames it over target. 0 on success; 2 after the failure was
// reported, with the temporary file removed and target untouched.
int write_archive(const char* archive_name, const std::string& target, const InputList& list,
                  const EncodeSettings& settings, EntryTotals* totals)
{
    AtomicOutput out;
    int error = out.create(target);
    std::FILE* stream = error == 0 ? out.stream() : nullptr;
    if (error == 0 && stream == nullptr)
        error = errno;
    if (error != 0) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", program_name, printable(archive_name).c_str(),
                     std::strerror(error));
        return 2;
    }
    // A failed header write shows at a later write or at the close.
    write_archive_header(stream, static_cast<uint32_t>(list.items.size()));
    if (write_entries(stream, archive_name, list, settings, totals) != 0)
        return 2;
    errno = 0;
    if (!write_end_marker(stream)) {
        std::fprintf(stderr, "%s: write failed on %s: %s\n", program_name, printable(archive_name).c_str(),
                     std::strerror(errno != 0 ? errno : EIO));
        return 2;
    }
    // Buffered writes fail here at the latest; an error left on the stream
    // by a write whose result was not tested (the header) counts as well.
    if ((error = out.finish(new_file_mode())) != 0) {
        std::fprintf(stderr, "%s: error closing %s: %s\n", program_name, printable(archive_name).c_str(),
                     std::strerror(error));
        return 2;
    }
    if ((error = out.commit()) != 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", program_name, printable(archive_name).c_str(),
                     std::strerror(error));
        return 2;
    }
    return 0;
}

}  // namespace

int write_entries(std::FILE* out, const char* archive_name, const InputList& list,
                  const EncodeSettings& settings, EntryTotals* totals)
{
    *totals = EntryTotals{};
    for (const InputItem& item : list.items) {
        int status = item.is_dir ? write_directory_entry(out, archive_name, item, settings)
                                 : write_file_entry(out, archive_name, item, settings, totals);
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
    // Only a regular file can be replaced by a finished archive; a FIFO or a
    // device would be written through, or replaced by the rename.
    struct stat existing;
    if (stat(archive_name.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) &&
        !S_ISDIR(existing.st_mode)) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", program_name, printable(archive_name).c_str(),
                     std::strerror(not_regular_error(existing.st_mode)));
        return 2;
    }
    if (!confirm_overwrite(archive_name.c_str(), policy))
        return 0;

    InputList list;
    std::size_t dropped = 0;
    if (collect_inputs(inputs, input_count, absolute_archive.c_str(), "the output file", &list,
                       &dropped) != 0)
        return 2;

    // A symbolic link as the output stays a link: the file it names is replaced.
    std::string target;
    int error = follow_final_links(archive_name, &target);
    struct stat status;
    if (error == 0 && lstat(target.c_str(), &status) == 0)
        error = S_ISDIR(status.st_mode) ? EISDIR : 0;
    if (error != 0) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", program_name, printable(archive_name).c_str(),
                     std::strerror(error));
        return 2;
    }

    EntryTotals totals;
    int result = write_archive(archive_name.c_str(), target, list, settings, &totals);
    if (result != 0)
        return result;

    std::printf("%s: wrote %s (%zu entries, %s -> %s)%s\n", program_name,
                printable(archive_name).c_str(),
                list.items.size(), format_size(totals.orig).c_str(),
                format_size(totals.stored).c_str(), dropped > 0 ? " [some files skipped]" : "");
    return dropped > 0 || totals.changed > 0 ? 2 : 0;
}
