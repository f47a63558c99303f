/*
 * Writes the new archive front to back, with end as the boundary between what counts and what may
 * still be overwritten. output_write_stored puts an entry's data beyond end, leaving a gap for its
 * header and path; output_add then fills the gap and moves end past the data. Both must therefore
 * be given a record with the same path, between output_open and output_commit.
 */
#include "rescue/salvage/salvage_output.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

bool append(SalvageOutput* output, const void* bytes, uint64_t length, std::string* problem)
{
    if (!write_all_at(output->file.fd(), bytes, length, output->end)) {
        *problem = io_problem("write", output->path, errno);
        return false;
    }
    // Moved only after a complete write, so whatever a failed one left behind stays beyond end.
    output->end += length;
    return true;
}

}  // namespace

bool output_open(const char* path, SalvageOutput* output, std::string* problem)
{
    output->path = path;
    output->end = 0;
    output->entries = 0;
    PublishAttributes attributes;
    attributes.mode = new_file_mode();
    if (const int created = output->file.create(path, attributes); created != 0) {
        *problem = create_problem(path, created);
        return false;
    }
    uint8_t header[ARCHIVE_HEADER_SIZE];
    encode_archive_header(0, header);
    return append(output, header, sizeof header, problem);
}

bool output_write_stored(SalvageOutput* output, const EntryRecord& record, uint64_t offset,
                         const uint8_t* bytes, uint64_t count, std::string* problem)
{
    // With end at 1000 and a path of 20 bytes, offset 0 lands at 1102, which is where end stands
    // once output_add has appended the 82 + 20 bytes.
    const uint64_t at = output->end + ENTRY_HEADER_SIZE + record.path.size() + offset;
    if (!write_all_at(output->file.fd(), bytes, count, at)) {
        *problem = io_problem("write", output->path, errno);
        return false;
    }
    return true;
}

bool output_add(SalvageOutput* output, const EntryRecord& record, std::string* problem)
{
    std::vector<uint8_t> head(ENTRY_HEADER_SIZE);
    // Encoded before anything is written, so a record that cannot be encoded leaves end and the
    // entry count as they were.
    if (encode_entry_header(record, head.data()) != 0) {
        *problem = io_problem("write", output->path, EINVAL);
        return false;
    }
    head.insert(head.end(), record.path.begin(), record.path.end());
    if (!append(output, head.data(), head.size(), problem))
        return false;
    output->end += record.stored_size;
    ++output->entries;
    return true;
}

bool output_commit(SalvageOutput* output, std::string* problem)
{
    const uint8_t marker[2] = {0, 0};
    uint8_t header[ARCHIVE_HEADER_SIZE];
    encode_archive_header(output->entries, header);
    if (!append(output, marker, sizeof marker, problem))
        return false;
    // Stored bytes of an entry found wanting after they were written.
    if (ftruncate(output->file.fd(), static_cast<off_t>(output->end)) != 0) {
        *problem = io_problem("write", output->path, errno);
        return false;
    }
    // Written in place at 0 rather than through append, which would put it after the end marker
    // and move end.
    if (!write_all_at(output->file.fd(), header, sizeof header, 0)) {
        *problem = io_problem("write", output->path, errno);
        return false;
    }
    if (const int error = output->file.commit(); error != 0) {
        *problem = commit_problem(output->file, error);
        return false;
    }
    return true;
}
