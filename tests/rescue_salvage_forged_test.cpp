// Salvage of forged input: copies of a sound entry header, their sizes
// changed and their CRC-32 made again, packed back to back between genuine
// entries, so that the search meets a sound header every hundred bytes,
// each claiming data it does not hold. What is genuine must come back byte
// for byte and the forged headers count as bytes no entry accounts for;
// and the work must stay in proportion to the file: the bytes the walk
// reads, searching and decoding together, are a few times the file's size
// however many candidates it meets (read all over for each, they would be
// thousands of times).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/entry_codec.h"
#include "rs/rs.h"
#include "extract_fixture.h"
#include "rescue/salvage/salvage_entry.h"
#include "rescue/salvage/salvage_header.h"
#include "rescue/salvage/salvage_output.h"
#include "rescue/salvage/salvage_source.h"
#include "rescue/salvage/salvage_walk.h"
#include "rescue_support.h"
#include "test_support.h"
#include "util/byte_order.h"

namespace {

EncodeSettings coding(int level, int bch_t, int rs_level)
{
    EncodeSettings settings;
    settings.level = level;
    settings.bch_t = bch_t;
    settings.rs_level = rs_level;
    return settings;
}

// Content that compresses, so that the copied header may be of a
// compressed entry.
Bytes text_of(std::size_t count)
{
    std::string text;
    for (int i = 0; text.size() < count; ++i)
        text += "line " + std::to_string(i % 17) + " of the entry whose header is copied\n";
    text.resize(count);
    return bytes_of(text);
}

// The largest blob whose stored size under the template's codes is at most
// room, and that stored size (0, 0: none fits).
std::pair<uint64_t, uint64_t> largest_blob(const RawEntry& t, uint64_t room)
{
    const BchPoly* poly = (t.flags & ENTRY_FLAG_BCH) != 0 ? bch_poly_by_id(t.bch_poly_id) : nullptr;
    auto stored = [&](uint64_t blob) { return entry_stored_size(blob, poly, t.rs_level); };
    if (stored(1) > room)
        return {0, 0};
    uint64_t low = 1, high = room;  // stored(low) <= room < stored(high + 1), stored grows with blob
    while (low < high) {
        const uint64_t mid = low + (high - low + 1) / 2;
        if (stored(mid) <= room)
            low = mid;
        else
            high = mid - 1;
    }
    return {low, stored(low)};
}

struct Forgery {
    const char* name;
    EncodeSettings settings;  // of the entry whose header is copied
    uint64_t claim;           // stored bytes each copy claims; 0: up to the end of the file
};

struct ForgedFile {
    Bytes bytes;
    Bytes clean;              // the archive of the genuine entries alone
    uint64_t forged_bytes = 0;  // junk and forged headers
};

// An archive header counting three entries, a genuine one, junk, the
// forged headers, then two genuine ones and the end marker.
ForgedFile forge(const Forgery& f, uint64_t block_bytes)
{
    const RawEntry a = raw_file_entry("a.txt", bytes_of("the first genuine entry\n"));
    const RawEntry b = raw_file_entry("b.bin", random_bytes(5000, 3));
    const RawEntry c = raw_file_entry("c.txt", bytes_of("the last one\n"));
    const RawEntry copied = raw_file_entry("forged", text_of(700), f.settings);
    const Bytes head = raw_archive_bytes({a});
    const Bytes tail = raw_archive_bytes({b, c});
    ForgedFile out;
    out.clean = raw_archive_bytes({a, b, c});
    // head without its end marker, tail without its archive header.
    // Junk first: a sound header where an entry should start is taken for
    // its extent; the forged ones are met by the search.
    const Bytes junk = random_bytes(1000, 6);
    const uint64_t start = head.size() - 2 + junk.size();
    const uint64_t after = tail.size() - ARCHIVE_HEADER_SIZE;
    const uint64_t unit = ENTRY_HEADER_SIZE + copied.path.size();
    const uint64_t copies = block_bytes / unit;
    out.forged_bytes = junk.size() + copies * unit;
    const uint64_t size = start + copies * unit + after;
    out.bytes.assign(head.begin(), head.end() - 2);
    out.bytes.insert(out.bytes.end(), junk.begin(), junk.end());
    for (uint64_t i = 0; i < copies; ++i) {
        RawEntry forged = copied;
        forged.data.clear();
        const uint64_t data_offset = start + i * unit + unit;
        auto [blob, stored] = largest_blob(copied, f.claim == 0 ? size - data_offset : f.claim);
        // A claim that ends at the end marker would make the copy a link of
        // the chain (a lost entry holding the genuine ones): not this forgery.
        if (data_offset + stored == size - 2)
            std::tie(blob, stored) = largest_blob(copied, stored - 1);
        forged.blob_size = blob;
        forged.stored_size = stored;
        forged.orig_size = copied.level == 0 ? blob : copied.orig_size;
        const Bytes piece = raw_entry_bytes(forged);
        out.bytes.insert(out.bytes.end(), piece.begin(), piece.end());
    }
    out.bytes.insert(out.bytes.end(), tail.begin() + ARCHIVE_HEADER_SIZE, tail.end());
    put_le32(out.bytes.data() + 6, 3);
    put_le32(out.clean.data() + 6, 3);
    EXPECT_EQ(out.bytes.size(), size);
    return out;
}

const std::vector<Forgery>& forgeries()
{
    static const std::vector<Forgery> cases = {
        {"stored, no codes, each claiming the rest of the file", coding(0, 0, 0), 0},
        {"stored, no codes, each claiming 1000 bytes", coding(0, 0, 0), 1000},
        {"stored, no codes, each claiming 100000 bytes", coding(0, 0, 0), 100000},
        {"Reed-Solomon, each claiming the rest of the file", coding(0, 0, 2), 0},
        {"BCH alone, each claiming the rest of the file", coding(0, 8, 0), 0},
        {"BCH alone, each claiming 3000 bytes", coding(0, 8, 0), 3000},
        {"compressed, no codes, each claiming the rest of the file", coding(6, 0, 0), 0},
        {"the defaults, each claiming the rest of the file", coding(6, 8, 2), 0},
    };
    return cases;
}

constexpr uint64_t FORGED_BLOCK = 200000;

TEST(SalvageForged, GenuineEntriesComeBackAndTheForgedHeadersAreSkipped)
{
    TempDir dir;
    for (const Forgery& f : forgeries()) {
        SCOPED_TRACE(f.name);
        const ForgedFile forged = forge(f, FORGED_BLOCK);
        const std::string in = dir / "forged.ulvr";
        const std::string out = dir / "out.ulvr";
        write_file(in, forged.bytes);
        RunResult r = run_rescue({"salvage", in, out});
        EXPECT_EQ(r.out, "a.txt recovered\nb.bin recovered\nc.txt recovered\n"
                         "ulvar-rescue: salvaged 3 of 3 entries into " + out + " (0 lost, " +
                             std::to_string(forged.forged_bytes) + " unexplained bytes skipped)\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(read_bytes(out) == forged.clean) << "the output is the genuine entries' archive";
        RunResult one;
        environment_run("ULVAR_THREADS=1", {"salvage", in, out}, &one);
        EXPECT_EQ(one.out, r.out);
        EXPECT_TRUE(read_bytes(out) == forged.clean) << "one thread";
    }
}

// A forged header whose claim ends where a genuine entry begins is a link
// of the chain: an entry whose data is lost, reported as such.
TEST(SalvageForged, ForgedHeaderFollowedByAnEntryCountsAsLost)
{
    const RawEntry a = raw_file_entry("a.txt", bytes_of("first\n"));
    const RawEntry b = raw_file_entry("b.txt", bytes_of("second\n"));
    RawEntry forged = raw_file_entry("forged", random_bytes(700, 4), coding(0, 0, 0));
    forged.data = random_bytes(forged.data.size(), 5);  // its content is not the one hashed
    Bytes bytes = raw_archive_bytes({a, forged, b});
    // A first header damaged beyond correction sends the walk searching.
    bytes[ARCHIVE_HEADER_SIZE + 30] ^= 0xFF;
    bytes[ARCHIVE_HEADER_SIZE + 40] ^= 0xFF;
    TempDir dir;
    write_file(dir / "in.ulvr", bytes);
    RunResult r = run_rescue({"salvage", dir / "in.ulvr", dir / "out.ulvr"});
    const uint64_t a_length = ENTRY_HEADER_SIZE + a.path.size() + a.data.size();
    EXPECT_EQ(r.out, "forged lost: data beyond repair\nb.txt recovered\n"
                     "ulvar-rescue: salvaged 1 of 3 entries into " + (dir / "out.ulvr") + " (1 lost, 1 not found, " +
                         std::to_string(a_length) + " unexplained bytes skipped)\n");
    EXPECT_EQ(r.status, 3);
}

// The bound in work terms: every byte the walk reads, by the search, the
// header checks and the decoders on every thread, counted by the source.
// The search reads each byte once, the header checks about once more, and
// the decoders each byte of a candidate at most twice (the windowed route,
// then the whole decode that settles a failure) plus the genuine entries'
// own bytes; a search that decoded every candidate in full would read
// hundreds of times the file here.
TEST(SalvageForged, WalkReadsAFewTimesTheFileWhateverTheForgery)
{
    TempDir dir;
    for (const Forgery& f : forgeries()) {
        SCOPED_TRACE(f.name);
        const ForgedFile forged = forge(f, FORGED_BLOCK);
        const std::string in = dir / "forged.ulvr";
        write_file(in, forged.bytes);
        SalvageSource source;
        std::string problem;
        ASSERT_TRUE(open_salvage_source(in.c_str(), &source, &problem)) << problem;
        SalvageOutput output;
        ASSERT_TRUE(output_open((dir / "out.ulvr").c_str(), &output, &problem)) << problem;
        SalvageTotals totals;
        WalkReporter reporter;
        EXPECT_EQ(salvage_walk(&source, &output, reporter, &totals, &problem), WalkOutcome::done) << problem;
        EXPECT_EQ(totals.recovered, 3u);
        EXPECT_EQ(totals.lost, 0u);
        EXPECT_EQ(totals.skipped_bytes, forged.forged_bytes);
        EXPECT_LE(source.bytes_read.load(), 6 * forged.bytes.size())
            << "read " << source.bytes_read.load() << " bytes of a " << forged.bytes.size() << "-byte file";
    }
}

// The probe rules out only what a restore fails too, and says so after the
// first blocks that decide: an entry whose damage lies further on, or is
// one BCH can mend, is left to the restore.
TEST(SalvageProbe, RulesOutOnlyWhatTheRestoreFails)
{
    struct Case {
        const char* name;
        EncodeSettings settings;
        std::size_t content;
        std::function<void(Bytes&)> damage;  // on the stored data
        RestoreResult probe;
        RestoreResult restore;
        uint64_t examined_at_most;
    };
    auto ruin_block = [](std::size_t block) {
        return [block](Bytes& d) {
            for (std::size_t i = 0; i < 40; ++i)
                d.at(block * RS_BLOCK_SIZE + i * 5) ^= 0xA5;
        };
    };
    const std::vector<Case> cases = {
        {"intact", coding(6, 8, 2), 200000, [](Bytes&) {}, RestoreResult::restored, RestoreResult::restored,
         256 * RS_BLOCK_SIZE},
        {"first Reed-Solomon block beyond repair", coding(0, 0, 2), 200000, ruin_block(0),
         RestoreResult::beyond_repair, RestoreResult::beyond_repair, 4 * RS_BLOCK_SIZE},
        {"fourth block beyond repair", coding(0, 8, 2), 200000, ruin_block(3), RestoreResult::beyond_repair,
         RestoreResult::beyond_repair, 4 * RS_BLOCK_SIZE},
        {"a block beyond repair past what the probe reads", coding(0, 0, 2), 200000, ruin_block(300),
         RestoreResult::restored, RestoreResult::beyond_repair, 256 * RS_BLOCK_SIZE},
        {"compressed without codes, its lzip magic damaged", coding(6, 0, 0), 200000,
         [](Bytes& d) { d.at(1) ^= 0x01; }, RestoreResult::beyond_repair, RestoreResult::beyond_repair, 4},
        {"compressed with BCH, its lzip magic damaged by a bit BCH mends", coding(6, 8, 0), 200000,
         [](Bytes& d) { d.at(1) ^= 0x01; }, RestoreResult::restored, RestoreResult::restored, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawEntry raw = raw_file_entry("f", text_of(c.content), c.settings);
        c.damage(raw.data);
        write_file(dir / "a.ulvr", raw_archive_bytes({raw}));
        SalvageSource source;
        std::string problem;
        ASSERT_TRUE(open_salvage_source((dir / "a.ulvr").c_str(), &source, &problem)) << problem;
        FoundEntry entry;
        ASSERT_EQ(check_header_at(&source, ARCHIVE_HEADER_SIZE, &entry), HeaderCheck::entry);
        const EntryProbe probe = probe_entry(&source, entry);
        EXPECT_EQ(probe.verdict, c.probe);
        EXPECT_LE(probe.examined, c.examined_at_most);
        RestoredEntry restored;
        EXPECT_EQ(restore_entry(&source, entry, nullptr, &restored), c.restore);
        EXPECT_EQ(source.error, 0);
    }
}

}  // namespace
