// The progress reports of a file encoded as a stream: every content byte is
// reported once, as the members compress (many pieces per member, each at
// most a member's span), and the stored bytes are exactly those of a run
// that reports nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "codec/entry_stream.h"
#include "codec/lz_stage.h"
#include "test_support.h"

namespace {

std::atomic<uint64_t> reported_bytes{0};
std::atomic<uint64_t> reported_pieces{0};
std::atomic<uint64_t> largest_piece{0};

void count(uint64_t bytes)
{
    reported_bytes += bytes;
    ++reported_pieces;
    uint64_t seen = largest_piece.load();
    while (bytes > seen && !largest_piece.compare_exchange_weak(seen, bytes)) {
    }
}

std::vector<uint8_t> encode_file(const std::string& path, const EncodeSettings& settings, EncodedEntry* entry)
{
    std::vector<uint8_t> stored;
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EntrySource source;
    source.fd = fd;
    int error = 0;
    const StreamStatus status = encode_entry_stream(
        source, settings, EntryStreamLimits{},
        [&stored](const uint8_t* bytes, uint64_t n) {
            stored.insert(stored.end(), bytes, bytes + n);
            return true;
        },
        entry, &error);
    EXPECT_EQ(status, StreamStatus::ok);
    close(fd);
    return stored;
}

TEST(StreamProgress, ReportsAsMembersCompressAndChangesNothing)
{
    TempDir dir;
    // Level 1 cuts this into several members (its span is 2 MiB); text that
    // compresses, then noise, so that both kinds of member are met.
    std::vector<uint8_t> content;
    const std::string words = "lorem ipsum dolor sit amet archive damage survive ";
    for (std::size_t i = 0; content.size() < (5u << 20); ++i)
        content.push_back(static_cast<uint8_t>(words[(i * 7 + i / 13) % words.size()]));
    std::vector<uint8_t> noise = random_bytes((3u << 20) + 12345, 5);
    content.insert(content.end(), noise.begin(), noise.end());
    write_file(dir / "f", content);

    for (int level : {1, 6}) {
        EncodeSettings quiet;
        quiet.level = level;
        EncodedEntry quiet_entry;
        const std::vector<uint8_t> quiet_stored = encode_file(dir / "f", quiet, &quiet_entry);

        reported_bytes = 0;
        reported_pieces = 0;
        largest_piece = 0;
        EncodeSettings told = quiet;
        told.compress_progress = count;
        EncodedEntry told_entry;
        const std::vector<uint8_t> told_stored = encode_file(dir / "f", told, &told_entry);

        EXPECT_TRUE(told_stored == quiet_stored) << "level " << level;
        EXPECT_EQ(told_entry.stored_size, quiet_entry.stored_size);
        EXPECT_EQ(reported_bytes.load(), content.size()) << "level " << level;
        EXPECT_LE(largest_piece.load(), lz_member_span(level));
        // Told as the members compress, not once each is whole: a file of
        // one member (level 6) is told in many pieces too.
        EXPECT_GT(reported_pieces.load(), 2 * lz_member_count(content.size(), level)) << "level " << level;
    }
}

}  // namespace
