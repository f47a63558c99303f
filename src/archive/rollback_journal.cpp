/*
 * Keeps a small checksummed record beside an archive with what is needed to take back an append:
 * the old length, header and end marker, plus the new length and header to recognise a finished
 * one. recover_interrupted_append reads the record, compares it with the archive and then
 * confirms, undoes or disregards the append. After confirming or undoing, it syncs the archive
 * before it removes the record, so an interrupted recovery can be run again. It takes no lock
 * itself; lock_archive calls it with the exclusive lock held.
 */
#include "archive/rollback_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "codec/crc32.h"
#include "util/byte_order.h"
#include "util/open_file.h"
#include "util/path_names.h"

namespace {

constexpr char MAGIC[8] = {'U', 'L', 'V', 'R', 'B', 'A', 'C', 'K'};
constexpr std::size_t CRC_OFFSET = ROLLBACK_RECORD_SIZE - 4;

// fsync of the directory that holds path; some file systems cannot sync a
// directory (EINVAL), which is no failure of ours.
int sync_directory_of(const std::string& path)
{
    const int fd = open_long_path(parent_directory(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return errno;
    const int error = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    close(fd);
    return error;
}

// 0 with the record's bytes (at most one more than a record, so that a
// longer file reads as torn), or an errno value.
int read_record_file(const std::string& path, uint8_t* bytes, std::size_t* count)
{
    int fd = -1;
    if (int error = open_regular_file(path.c_str(), O_RDONLY, &fd); error != 0)
        return error;
    const int64_t got = read_up_to(fd, bytes, ROLLBACK_RECORD_SIZE + 1);
    // Saved before close, which may change errno; it is used only when the read failed.
    const int error = errno;
    close(fd);
    if (got < 0)
        return error;
    *count = static_cast<std::size_t>(got);
    return 0;
}

// The archive is the one the record was made for, at a length the append
// can have left it at.
bool record_fits(const RollbackRecord& record, const struct stat& archive)
{
    // Device and inode tell a replaced archive at the same path from the one recorded. The old
    // length must hold at least the 16-byte header and the 2-byte end marker, 18 bytes in all,
    // which also keeps old_length - 2 in undo_append from wrapping.
    return record.device == static_cast<uint64_t>(archive.st_dev) &&
           record.inode == static_cast<uint64_t>(archive.st_ino) &&
           record.old_length >= ARCHIVE_HEADER_SIZE + 2 && record.new_length > record.old_length &&
           static_cast<uint64_t>(archive.st_size) >= record.old_length;
}

// The append reached its end: the new header (written only after the new
// entries were synced) and the new length are both there.
bool append_complete(int fd, const RollbackRecord& record, const struct stat& archive)
{
    if (static_cast<uint64_t>(archive.st_size) != record.new_length)
        return false;
    uint8_t header[ARCHIVE_HEADER_SIZE];
    return read_all_at(fd, header, ARCHIVE_HEADER_SIZE, 0) &&
           std::memcmp(header, record.new_header, ARCHIVE_HEADER_SIZE) == 0;
}

bool undo_append(int fd, const RollbackRecord& record)
{
    // The steps can be repeated: if cut off after the ftruncate, the file is old_length long,
    // still fits the record and is not new_length long, so the next run undoes it again. The end
    // marker goes back at old_length - 2, inside the part that was kept.
    return ftruncate(fd, static_cast<off_t>(record.old_length)) == 0 &&
           write_all_at(fd, record.old_end_marker, 2, record.old_length - 2) &&
           write_all_at(fd, record.old_header, ARCHIVE_HEADER_SIZE, 0) && fsync(fd) == 0;
}

}  // namespace

std::string rollback_record_path(const char* archive_path)
{
    std::string own = archive_path;
    // Resolving symbolic links gives one record name however the archive is reached; if realpath
    // fails, the path is used as typed.
    if (char* resolved = realpath(archive_path, nullptr); resolved != nullptr) {
        own = resolved;
        std::free(resolved);
    }
    const std::size_t slash = own.rfind('/');
    const std::string name = slash == std::string::npos ? own : own.substr(slash + 1);
    const std::string directory = parent_directory(own);
    // A root directory is turned into an empty string to avoid a double slash: /a.ulvr gives
    // /.a.ulvr.rollback.
    return (directory == "/" ? "" : directory) + "/." + name + ".rollback";
}

void encode_rollback_record(const RollbackRecord& record, uint8_t out[ROLLBACK_RECORD_SIZE])
{
    std::memcpy(out, MAGIC, sizeof MAGIC);
    put_le64(out + 8, record.device);
    put_le64(out + 16, record.inode);
    put_le64(out + 24, record.old_length);
    std::memcpy(out + 32, record.old_header, ARCHIVE_HEADER_SIZE);
    std::memcpy(out + 48, record.old_end_marker, 2);
    put_le64(out + 50, record.new_length);
    std::memcpy(out + 58, record.new_header, ARCHIVE_HEADER_SIZE);
    // Computed last, over the bytes before it, so that a record torn while being written fails the
    // check in decode_rollback_record.
    put_le32(out + CRC_OFFSET, crc32_compute(out, CRC_OFFSET));
}

bool decode_rollback_record(const uint8_t* bytes, std::size_t count, RollbackRecord* record)
{
    // The count is compared first, so the unfilled bytes of a short read are not looked at.
    if (count != ROLLBACK_RECORD_SIZE || std::memcmp(bytes, MAGIC, sizeof MAGIC) != 0 ||
        get_le32(bytes + CRC_OFFSET) != crc32_compute(bytes, CRC_OFFSET))
        return false;
    record->device = get_le64(bytes + 8);
    record->inode = get_le64(bytes + 16);
    record->old_length = get_le64(bytes + 24);
    std::memcpy(record->old_header, bytes + 32, ARCHIVE_HEADER_SIZE);
    std::memcpy(record->old_end_marker, bytes + 48, 2);
    record->new_length = get_le64(bytes + 50);
    std::memcpy(record->new_header, bytes + 58, ARCHIVE_HEADER_SIZE);
    return true;
}

int write_rollback_record(const std::string& path, const RollbackRecord& record)
{
    uint8_t bytes[ROLLBACK_RECORD_SIZE];
    encode_rollback_record(record, bytes);
    const int fd = open_long_path(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    int error = write_all_at(fd, bytes, sizeof bytes, 0) && fsync(fd) == 0 ? 0 : errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    // Syncing the file alone need not make its name durable; the directory sync is for that, and
    // runs only once the content is synced.
    if (error == 0)
        error = sync_directory_of(path);
    return error;
}

int remove_rollback_record(const std::string& path)
{
    // A record already gone counts as removed, so the call may be repeated.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return errno;
    return sync_directory_of(path);
}

bool rollback_record_exists(const std::string& path)
{
    struct stat status;
    return stat_long_path(path.c_str(), &status, false) == 0;
}

Recovery recover_interrupted_append(const char* archive_path, int* error)
{
    *error = 0;
    const std::string path = rollback_record_path(archive_path);
    uint8_t bytes[ROLLBACK_RECORD_SIZE + 1];
    std::size_t count = 0;
    if (int failed = read_record_file(path, bytes, &count); failed != 0) {
        if (failed == ENOENT)
            return Recovery::none;
        *error = failed;
        return Recovery::failed;
    }
    RollbackRecord record;
    // A torn record is not an error: whole is false, the archive's bytes are left alone and the
    // record is removed as stale.
    const bool whole = decode_rollback_record(bytes, count, &record);

    int fd = -1;
    struct stat archive{};
    if (int failed = open_regular_file(archive_path, O_RDWR, &fd, &archive); failed != 0) {
        if (failed == ENOENT && remove_rollback_record(path) == 0)
            return Recovery::stale;  // no archive left to put back
        *error = failed;
        return Recovery::failed;
    }
    Recovery outcome = Recovery::stale;
    if (whole && record_fits(record, archive)) {
        if (append_complete(fd, record, archive)) {
            // The archive must be on disk before the record goes, since a power cut could
            // otherwise lose part of the append with nothing left to undo it.
            outcome = fdatasync(fd) == 0 ? Recovery::completed : Recovery::failed;
        } else {
            outcome = undo_append(fd, record) ? Recovery::undone : Recovery::failed;
        }
        if (outcome == Recovery::failed)
            *error = errno;
    }
    close(fd);
    if (outcome == Recovery::failed)
        return outcome;  // the record stays for the next writer to try again
    if (int failed = remove_rollback_record(path); failed != 0) {
        *error = failed;
        return Recovery::failed;
    }
    return outcome;
}
