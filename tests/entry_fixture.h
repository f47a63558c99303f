// Setting up one entry for the codec tests: the coding settings, a whole
// encode held in memory, and the header values a reader would hand the
// decoder for it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "bch/bch_catalogue.h"
#include "codec/entry_codec.h"

inline EncodeSettings settings_of(int level, int rs_level, int bch_t, const BchPoly* pinned = nullptr)
{
    EncodeSettings settings;
    settings.level = level;
    settings.rs_level = rs_level;
    settings.bch_t = bch_t;
    settings.pinned_poly = pinned;
    return settings;
}

// The stored bytes of encode_entry over the content; *entry keeps the other
// results (its stored block is released).
inline std::vector<uint8_t> encode_whole(const std::vector<uint8_t>& content, const EncodeSettings& settings,
                                         EncodedEntry* entry)
{
    EXPECT_EQ(encode_entry(content.data(), content.size(), settings, entry), 0);
    std::vector<uint8_t> stored(entry->stored.get(), entry->stored.get() + entry->stored_size);
    entry->stored.reset();
    return stored;
}

// The header values of that encode under rs_level, with the content's length
// as the longest the reader accepts. sha256 points into entry.
inline EntryCodingParams params_of(const EncodedEntry& entry, int rs_level)
{
    EntryCodingParams p;
    p.level = entry.level_used;
    p.bch_flag = entry.bch_applied;
    p.bch_poly_id = entry.bch_poly_id;
    p.rs_level = rs_level;
    p.sha256 = entry.sha256;
    p.blob_size = entry.blob_size;
    p.crc16 = entry.crc16;
    p.max_content_length = entry.orig_size;
    return p;
}
