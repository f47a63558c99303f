// An archive file read back by the tests, independently of the modes that
// wrote it: every entry walked through the format reader, with where it lies
// in the file and its stored bytes; and the report line the entry writer
// prints for an entry, spelled out here rather than taken from the program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/format.h"

struct WalkedEntry {
    EntryRecord record;
    uint64_t offset = 0;       // first byte of the entry header
    uint64_t data_offset = 0;  // first byte of the stored data
    uint64_t length = 0;       // header, path and stored data
    std::vector<uint8_t> stored;
};

struct WalkedArchive {
    bool ok = false;  // header, whole entries, the EndMarker and nothing after it
    uint32_t entry_count = 0;
    std::vector<WalkedEntry> entries;  // the whole entries met, in file order
};

inline WalkedArchive walk_archive(const std::string& path)
{
    WalkedArchive archive;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return archive;
    if (!read_archive_header(file, &archive.entry_count)) {
        std::fclose(file);
        return archive;
    }
    for (;;) {
        WalkedEntry entry;
        entry.offset = static_cast<uint64_t>(ftello(file));
        int status = read_entry_header(file, &entry.record);
        if (status == 1)
            break;
        if (status != 0) {
            std::fclose(file);
            return archive;
        }
        entry.data_offset = static_cast<uint64_t>(ftello(file));
        entry.length = entry.data_offset - entry.offset + entry.record.stored_size;
        entry.stored.resize(entry.record.stored_size);
        if (std::fread(entry.stored.data(), 1, entry.stored.size(), file) != entry.stored.size()) {
            std::fclose(file);
            return archive;
        }
        archive.entries.push_back(std::move(entry));
    }
    archive.ok = std::fgetc(file) == EOF && !std::ferror(file);
    std::fclose(file);
    return archive;
}

// For archives a test made itself: a walk that does not end cleanly is a
// fault of the setup, not a result.
inline WalkedArchive walk_intact_archive(const std::string& path)
{
    WalkedArchive archive = walk_archive(path);
    if (!archive.ok)
        throw std::runtime_error("not an intact archive: " + path);
    return archive;
}

inline std::vector<std::string> stored_paths(const WalkedArchive& archive)
{
    std::vector<std::string> paths;
    for (const auto& entry : archive.entries)
        paths.push_back(entry.record.path);
    return paths;
}

inline const WalkedEntry& find_entry(const WalkedArchive& archive, const std::string& path)
{
    for (const auto& entry : archive.entries)
        if (entry.record.path == path)
            return entry;
    throw std::runtime_error("no entry " + path);
}

// The report's size form.
inline std::string human(uint64_t v)
{
    char text[64];
    if (v < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(v));
        return text;
    }
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double x = static_cast<double>(v);
    int unit = -1;
    while (unit < 3 && (unit < 0 || x >= 1024)) {
        x /= 1024;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %s", x, units[unit]);
    return text;
}

// The line the entry writer prints for an entry it wrote.
inline std::string report_line(const EntryRecord& r)
{
    char line[4096];
    if (r.flags & ENTRY_FLAG_DIR) {
        std::snprintf(line, sizeof line, "  %s/ (dir)\n", r.path.c_str());
    } else {
        double percent = r.orig_size == 0 ? 0.0 : r.stored_size * 100.0 / r.orig_size;
        std::snprintf(line, sizeof line, "  %s  %s -> %s (%.1f%%)\n", r.path.c_str(),
                      human(r.orig_size).c_str(), human(r.stored_size).c_str(), percent);
    }
    return line;
}
