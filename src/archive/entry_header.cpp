// The 82-byte entry header with its stored path: writer and validating reader.
#include <cstring>
#include <utility>

#include "archive/format.h"
#include "bch/bch_catalogue.h"
#include "codec/crc32.h"
#include "util/byte_order.h"

namespace {

// Offsets inside the entry header.
constexpr int OFF_PATH_LENGTH = 0;
// Each offset is the one before plus that field's size: the 32 SHA-256 bytes at 30 end where the
// mode begins at 62, and the 4 CRC-32 bytes at 78 end the 82-byte header. Moving one changes the
// format on disk.
constexpr int OFF_LEVEL = 2;
constexpr int OFF_RS_LEVEL = 3;
constexpr int OFF_FLAGS = 4;
constexpr int OFF_RESERVED = 5;
constexpr int OFF_ORIG_SIZE = 6;
constexpr int OFF_STORED_SIZE = 14;
constexpr int OFF_BLOB_SIZE = 22;
constexpr int OFF_SHA256 = 30;
constexpr int OFF_MODE = 62;
constexpr int OFF_MTIME = 66;
constexpr int OFF_BCH_POLY_ID = 74;
constexpr int OFF_CRC16 = 76;
constexpr int OFF_HEADER_CRC32 = 78;

constexpr uint8_t MAX_LEVEL = 9;
constexpr uint8_t MAX_RS_LEVEL = 4;

void decode_fields(const uint8_t* header, EntryRecord* record)
{
    record->level = header[OFF_LEVEL];
    record->rs_level = header[OFF_RS_LEVEL];
    record->flags = header[OFF_FLAGS];
    record->reserved = header[OFF_RESERVED];
    record->orig_size = get_le64(header + OFF_ORIG_SIZE);
    record->stored_size = get_le64(header + OFF_STORED_SIZE);
    record->blob_size = get_le64(header + OFF_BLOB_SIZE);
    std::memcpy(record->sha256, header + OFF_SHA256, sizeof record->sha256);
    record->mode = get_le32(header + OFF_MODE);
    record->mtime = static_cast<int64_t>(get_le64(header + OFF_MTIME));
    record->bch_poly_id = get_le16(header + OFF_BCH_POLY_ID);
    record->crc16 = get_le16(header + OFF_CRC16);
}

// With the BCH flag the id must be in the catalogue; without it the id must be 0, as
// set_coding_fields writes it. Other flag bits and the reserved byte are not looked at.
bool fields_in_range(const EntryRecord& record)
{
    if (record.level > MAX_LEVEL || record.rs_level > MAX_RS_LEVEL)
        return false;
    if (record.flags & ENTRY_FLAG_BCH)
        return bch_poly_by_id(record.bch_poly_id) != nullptr;
    return record.bch_poly_id == 0;
}

}  // namespace

int encode_entry_header(const EntryRecord& record, uint8_t* header)
{
    // An empty path would read back as the end marker.
    if (record.path.empty() || record.path.size() > MAX_STORED_PATH)
        return -1;

    std::memset(header, 0, ENTRY_HEADER_SIZE);
    put_le16(header + OFF_PATH_LENGTH, static_cast<uint16_t>(record.path.size()));
    // The coding fields are stored as given, so they must already satisfy fields_in_range, or the
    // header will not read back.
    header[OFF_LEVEL] = record.level;
    header[OFF_RS_LEVEL] = record.rs_level;
    header[OFF_FLAGS] = record.flags;
    header[OFF_RESERVED] = record.reserved;
    put_le64(header + OFF_ORIG_SIZE, record.orig_size);
    put_le64(header + OFF_STORED_SIZE, record.stored_size);
    put_le64(header + OFF_BLOB_SIZE, record.blob_size);
    std::memcpy(header + OFF_SHA256, record.sha256, sizeof record.sha256);
    put_le32(header + OFF_MODE, record.mode);
    put_le64(header + OFF_MTIME, static_cast<uint64_t>(record.mtime));
    put_le16(header + OFF_BCH_POLY_ID, record.bch_poly_id);
    put_le16(header + OFF_CRC16, record.crc16);
    // Comes last because the checksum covers the 78 bytes before it, which must be in place by
    // then.
    put_le32(header + OFF_HEADER_CRC32, crc32_compute(header, OFF_HEADER_CRC32));
    return 0;
}

int write_entry_header(std::FILE* stream, const EntryRecord& record)
{
    uint8_t header[ENTRY_HEADER_SIZE];
    if (encode_entry_header(record, header) != 0)
        return -1;
    // Once this write has begun, a failure can leave part of the entry in the stream; nothing here
    // takes it back.
    if (std::fwrite(header, 1, sizeof header, stream) != sizeof header)
        return -1;
    if (std::fwrite(record.path.data(), 1, record.path.size(), stream) != record.path.size())
        return -1;
    return 0;
}

int parse_entry_header(const uint8_t* header, EntryRecord* record, uint16_t* path_length)
{
    *record = EntryRecord{};
    *path_length = get_le16(header + OFF_PATH_LENGTH);
    // Tested before the CRC-32, as an end marker is only two bytes long and carries none.
    if (*path_length == 0)
        return 1;
    if (crc32_compute(header, OFF_HEADER_CRC32) != get_le32(header + OFF_HEADER_CRC32))
        return -1;
    // Decoded into a local, so that a header refused below leaves *record at its defaults.
    EntryRecord decoded;
    decode_fields(header, &decoded);
    if (!fields_in_range(decoded))
        return -1;
    *record = std::move(decoded);
    return 0;
}

int read_entry_header(std::FILE* stream, EntryRecord* record)
{
    *record = EntryRecord{};

    uint8_t header[ENTRY_HEADER_SIZE];
    // The length is read alone first: the end marker is the last two bytes of the archive, so
    // asking for 82 bytes at once would come up short there.
    if (std::fread(header, 1, 2, stream) != 2)
        return -1;
    if (get_le16(header + OFF_PATH_LENGTH) == 0)
        return 1;  // the end marker: nothing after it is read
    if (std::fread(header + 2, 1, ENTRY_HEADER_SIZE - 2, stream) != ENTRY_HEADER_SIZE - 2)
        return -1;
    EntryRecord decoded;
    uint16_t path_length = 0;
    // The length is known not to be 0, so parse_entry_header cannot return 1 here. Its CRC-32
    // check also covers path_length before that sizes the path.
    if (parse_entry_header(header, &decoded, &path_length) != 0)
        return -1;

    // path_length is at most 65535, so this allocation is bounded whatever
    // the file says.
    decoded.path.resize(path_length);
    if (std::fread(decoded.path.data(), 1, path_length, stream) != path_length)
        return -1;
    // A refused path fails the whole entry, and *record stays at its defaults.
    if (!stored_path_is_safe(decoded.path))
        return -1;

    *record = std::move(decoded);
    return 0;
}
