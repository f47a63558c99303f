// Archives built byte by byte for the extraction tests, and the checks on
// what extraction wrote.
//
// Headers are written here with put_le* and crc32_compute rather than with
// the format writer, so that a test can store values the writer would never
// produce: refused paths, a zero CRC-16, sizes that lie.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "codec/crc32.h"
#include "codec/entry_codec.h"
#include "codec/sha256.h"
#include "file_checks.h"
#include "util/byte_order.h"

// Builds archive images in memory from RawEntry values. raw_file_entry runs real content through
// encode_entry and raw_dir_entry fills in a directory; a test may then overwrite any field before
// raw_archive_bytes serialises the list through raw_entry_bytes. Nothing cross-checks the fields,
// so stored_size can disagree with data.size().
struct RawEntry {
    std::string path;  // may hold anything, zero bytes included
    uint8_t level = 0;
    uint8_t rs_level = 0;
    uint8_t flags = 0;
    uint64_t orig_size = 0;
    uint64_t stored_size = 0;
    uint64_t blob_size = 0;
    uint8_t sha256[32] = {};
    uint32_t mode = 0644;
    int64_t mtime = 1700000000;
    uint16_t bch_poly_id = 0;
    uint16_t crc16 = 0;
    std::vector<uint8_t> data;  // the stored bytes written after the path
};

inline std::vector<uint8_t> raw_entry_bytes(const RawEntry& entry)
{
    std::vector<uint8_t> bytes(ENTRY_HEADER_SIZE, 0);
    uint8_t* h = bytes.data();
    // The length is cut to 16 bits while the whole path is still appended below: a path of 70000
    // bytes is recorded as 4464.
    put_le16(h + 0, static_cast<uint16_t>(entry.path.size()));
    h[2] = entry.level;
    h[3] = entry.rs_level;
    h[4] = entry.flags;
    put_le64(h + 6, entry.orig_size);
    put_le64(h + 14, entry.stored_size);
    put_le64(h + 22, entry.blob_size);
    std::memcpy(h + 30, entry.sha256, 32);
    put_le32(h + 62, entry.mode);
    put_le64(h + 66, static_cast<uint64_t>(entry.mtime));
    put_le16(h + 74, entry.bch_poly_id);
    put_le16(h + 76, entry.crc16);
    // Must come last: the checksum covers bytes 0 to 77, so a field written after it would make
    // the header fail its own check. Byte 5 is never set and stays zero.
    put_le32(h + 78, crc32_compute(h, 78));
    bytes.insert(bytes.end(), entry.path.begin(), entry.path.end());
    bytes.insert(bytes.end(), entry.data.begin(), entry.data.end());
    return bytes;
}

inline RawEntry raw_file_entry(const std::string& path, const std::vector<uint8_t>& content,
                               const EncodeSettings& settings = EncodeSettings{},
                               uint32_t mode = 0644, int64_t mtime = 1700000000)
{
    EncodedEntry encoded;
    // A gtest ASSERT needs a void function, so a failed encode is reported by throwing.
    if (encode_entry(content.data(), content.size(), settings, &encoded) != 0)
        throw std::runtime_error("encode_entry failed");
    RawEntry entry;
    entry.path = path;
    entry.level = static_cast<uint8_t>(encoded.level_used);
    entry.rs_level = static_cast<uint8_t>(settings.rs_level);
    entry.flags = encoded.bch_applied ? ENTRY_FLAG_BCH : 0;
    entry.orig_size = content.size();
    entry.stored_size = encoded.stored_size;
    entry.blob_size = encoded.blob_size;
    std::memcpy(entry.sha256, encoded.sha256, 32);
    entry.mode = mode;
    entry.mtime = mtime;
    entry.bch_poly_id = encoded.bch_applied ? encoded.bch_poly_id : 0;
    entry.crc16 = encoded.crc16;
    entry.data.assign(encoded.stored.get(), encoded.stored.get() + encoded.stored_size);
    return entry;
}

inline RawEntry raw_dir_entry(const std::string& path, uint32_t mode = 0755,
                              int64_t mtime = 1700000000)
{
    RawEntry entry;
    entry.path = path;
    entry.level = 6;
    entry.flags = ENTRY_FLAG_DIR;
    // The digest of zero bytes of input, matching the sizes and data, which stay empty. The path
    // is stored as given; no trailing slash is added.
    sha256_compute(nullptr, 0, entry.sha256);
    entry.mode = mode;
    entry.mtime = mtime;
    entry.crc16 = 0xFFFF;
    return entry;
}

inline std::vector<uint8_t> raw_archive_bytes(const std::vector<RawEntry>& entries)
{
    std::vector<uint8_t> bytes = {'U', 'L', 'V', 'R', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The entry count goes little-endian into bytes 6 to 9 of the 16-byte header, so three entries
    // give 3, 0, 0, 0.
    put_le32(bytes.data() + 6, static_cast<uint32_t>(entries.size()));
    for (const auto& entry : entries) {
        std::vector<uint8_t> piece = raw_entry_bytes(entry);
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    // These two zero bytes stand where a further entry's path length would begin.
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

inline std::vector<uint8_t> bytes_of(const std::string& text)
{
    // Copies by length, so zero bytes inside text are kept; a literal argument is cut at its first
    // zero when it becomes a std::string.
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A real directory: a link to one does not count.
inline bool is_directory(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}
