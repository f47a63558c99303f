// salvage --partial end to end: a large entry made by the real ulvar, one
// sector of its stored data zeroed, and what salvage writes of it: the
// .partial file matches the original outside the lost ranges it lists, is
// zero inside them, and the ranges listed are exactly the content of the
// lzip member the sector hit (computed here from the intact blob).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "archive/entry_coding.h"
#include "archive_walk.h"
#include "bch/bch_catalogue.h"
#include "codec/entry_codec.h"
#include "codec/lz_stage.h"
#include "rescue_support.h"
#include "rs/rs.h"
#include "test_support.h"
#include "util/byte_order.h"

namespace {

constexpr uint64_t SECTOR = 4096;

// Content that compresses about as well as a binary does: runs of a few
// thousand short words.
Bytes varied_content(std::size_t size, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<Bytes> words(3000);
    for (Bytes& w : words) {
        w.resize(3 + rng() % 6);
        for (uint8_t& b : w)
            b = static_cast<uint8_t>(rng());
    }
    Bytes out;
    out.reserve(size + 16);
    while (out.size() < size) {
        const Bytes& w = words[rng() % words.size()];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(size);
    return out;
}

struct Member {
    uint64_t offset, size, data_size;
};

// The members of an intact blob, from their trailers (CRC-32, data size,
// member size).
std::vector<Member> members_of(const uint8_t* blob, uint64_t size)
{
    std::vector<Member> members;
    for (uint64_t end = size; end > 0;) {
        const uint64_t member = get_le64(blob + end - 8);
        members.insert(members.begin(), {end - member, member, get_le64(blob + end - 16)});
        end -= member;
    }
    return members;
}

// The offset in the stored data of blob byte b, through BCH and then
// Reed-Solomon (both systematic: data first).
uint64_t stored_offset_of(uint64_t b, const EntryRecord& record)
{
    uint64_t p = b;
    if ((record.flags & ENTRY_FLAG_BCH) != 0) {
        const BchPoly* poly = bch_poly_by_id(record.bch_poly_id);
        const uint64_t k = bch_data_bytes(poly), cw = k + bch_parity_bytes(poly);
        p = b / k * cw + b % k;
    }
    const int parity = rs_parity_for_level(record.rs_level);
    if (parity == 0)
        return p;
    const uint64_t k = RS_BLOCK_SIZE - static_cast<uint64_t>(parity);
    return p / k * RS_BLOCK_SIZE + p % k;
}

class SalvagePartial : public ::testing::Test {
protected:
    // An archive of big/f.bin made with `options`; the entry's walk.
    WalkedEntry make(const std::vector<std::string>& options, const Bytes& content)
    {
        make_dir(dir_ / "big");
        write_file(dir_ / "big/f.bin", content);
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-c", "big", "a.ulvr"});
        RunResult made = run_ulvar(args, dir_.path());
        EXPECT_EQ(made.status, 0) << made.err;
        const WalkedArchive walked = walk_intact_archive(dir_ / "a.ulvr");
        EXPECT_EQ(stored_paths(walked), (std::vector<std::string>{"big/", "big/f.bin"}));
        return walked.entries.at(1);
    }

    // Zeroes the sector of the archive that holds byte at.
    Bytes damaged_at(uint64_t at)
    {
        Bytes archive = read_bytes(dir_ / "a.ulvr");
        std::fill_n(archive.begin() + static_cast<long>(at / SECTOR * SECTOR), SECTOR, 0);
        write_file(dir_ / "d.ulvr", archive);
        return archive;
    }

    RunResult salvage(const char* threads = nullptr)
    {
        RunResult r;
        const std::vector<std::string> args = {"salvage", "--partial", dir_ / "left", dir_ / "d.ulvr",
                                               dir_ / "out.ulvr"};
        if (threads != nullptr)
            environment_run(threads, args, &r);
        else
            r = run_rescue(args);
        return r;
    }

    std::string expected_out(const std::string& lost) const
    {
        return "big/ recovered\nbig/f.bin lost: data beyond repair\n" + (dir_ / "left/big/f.bin.partial") +
               ": lost bytes " + lost + "\nulvar-rescue: salvaged 1 of 2 entries into " + (dir_ / "out.ulvr") +
               " (1 lost, 0 unexplained bytes skipped)\n";
    }

    TempDir dir_;
};

TEST_F(SalvagePartial, OneBadSectorCostsTheOneMemberItHits)
{
    const uint64_t span = lz_member_span(1);
    const Bytes content = varied_content(5 * span + span / 3, 1);
    const WalkedEntry entry = make({"-1"}, content);
    ASSERT_NE(entry.record.flags & ENTRY_FLAG_BCH, 0) << "the defaults code the entry with BCH";
    ASSERT_GT(entry.record.rs_level, 0);

    // The intact blob, for where its members lie.
    const Bytes archive = read_bytes(dir_ / "a.ulvr");
    EntryCodingParams params = coding_params_of(entry.record);
    params.keep_blob = true;
    DecodedEntry decoded;
    ASSERT_EQ(decode_entry(archive.data() + entry.data_offset, entry.record.stored_size, params, &decoded), 0);
    const std::vector<Member> members = members_of(decoded.blob.get(), entry.record.blob_size);
    ASSERT_EQ(members.size(), 6u);

    // The sector under the middle of member 3's compressed bytes: the
    // codes' reach is far from it on both sides.
    const Member& hit = members[3];
    ASSERT_GT(hit.size, 8 * SECTOR);
    damaged_at(entry.data_offset + stored_offset_of(hit.offset + hit.size / 2, entry.record));

    const RunResult r = salvage();
    const uint64_t first = 3 * span, last = first + hit.data_size - 1;
    EXPECT_EQ(r.out, expected_out(std::to_string(first) + "-" + std::to_string(last)));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 3);

    const Bytes partial = read_bytes(dir_ / "left/big/f.bin.partial");
    ASSERT_EQ(partial.size(), content.size());
    EXPECT_TRUE(std::equal(partial.begin(), partial.begin() + static_cast<long>(first), content.begin()));
    EXPECT_TRUE(std::equal(partial.begin() + static_cast<long>(last + 1), partial.end(),
                           content.begin() + static_cast<long>(last + 1)));
    EXPECT_TRUE(std::all_of(partial.begin() + static_cast<long>(first),
                            partial.begin() + static_cast<long>(last + 1), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(entries_of(dir_ / "left/big"), std::vector<std::string>{"f.bin.partial"}) << "no temporary left";

    const RunResult one = salvage("ULVAR_THREADS=1");
    EXPECT_EQ(one.out, r.out);
    EXPECT_TRUE(read_bytes(dir_ / "left/big/f.bin.partial") == partial) << "one thread";
}

// An entry cut short by the end of the file: the members the whole blocks
// and codewords before the cut hold are proven, the rest is lost.
TEST_F(SalvagePartial, TruncatedEntryKeepsTheMembersBeforeTheCut)
{
    const uint64_t span = lz_member_span(1);
    const Bytes content = varied_content(5 * span + span / 3, 4);
    const WalkedEntry entry = make({"-1"}, content);
    const Bytes archive = read_bytes(dir_ / "a.ulvr");
    EntryCodingParams params = coding_params_of(entry.record);
    params.keep_blob = true;
    DecodedEntry decoded;
    ASSERT_EQ(decode_entry(archive.data() + entry.data_offset, entry.record.stored_size, params, &decoded), 0);
    const std::vector<Member> members = members_of(decoded.blob.get(), entry.record.blob_size);
    ASSERT_EQ(members.size(), 6u);

    // Cut inside member 3's bytes; the blob is whole up to the last whole
    // codeword of the whole Reed-Solomon blocks before the cut.
    const uint64_t cut = stored_offset_of(members[3].offset + members[3].size / 2, entry.record);
    write_file(dir_ / "d.ulvr", Bytes(archive.begin(), archive.begin() + static_cast<long>(entry.data_offset + cut)));
    const BchPoly* poly = bch_poly_by_id(entry.record.bch_poly_id);
    const uint64_t k = bch_data_bytes(poly), cw = k + bch_parity_bytes(poly);
    const uint64_t payload = cut / RS_BLOCK_SIZE * (RS_BLOCK_SIZE - rs_parity_for_level(entry.record.rs_level));
    const uint64_t blob_whole = payload / cw * k;
    std::size_t first_lost = 0;
    while (members[first_lost].offset + members[first_lost].size <= blob_whole)
        ++first_lost;
    ASSERT_GT(first_lost, 0u);

    const RunResult r = salvage();
    EXPECT_EQ(r.out, "big/ recovered\nbig/f.bin lost: truncated\n" + (dir_ / "left/big/f.bin.partial") +
                         ": lost bytes " + std::to_string(first_lost * span) + "-" +
                         std::to_string(content.size() - 1) + "\nulvar-rescue: salvaged 1 of 2 entries into " +
                         (dir_ / "out.ulvr") + " (1 lost, 0 unexplained bytes skipped)\n");
    EXPECT_EQ(r.status, 3);
    const Bytes partial = read_bytes(dir_ / "left/big/f.bin.partial");
    ASSERT_EQ(partial.size(), content.size());
    const long kept = static_cast<long>(first_lost * span);
    EXPECT_TRUE(std::equal(partial.begin(), partial.begin() + kept, content.begin()));
    EXPECT_TRUE(std::all_of(partial.begin() + kept, partial.end(), [](uint8_t b) { return b == 0; }));
}

// Stored content is proven piece by piece by its codes: the lost range is
// where the zeroed sector lay, give or take the blocks it touched.
TEST_F(SalvagePartial, StoredContentLosesTheBlocksOfTheBadSector)
{
    const Bytes content = random_bytes(3 << 20, 2);
    const WalkedEntry entry = make({"-0"}, content);
    const uint64_t at = entry.data_offset + entry.record.stored_size / 2;
    damaged_at(at);

    const RunResult r = salvage();
    EXPECT_EQ(r.status, 3);
    const std::string prefix = "big/ recovered\nbig/f.bin lost: data beyond repair\n" +
                               (dir_ / "left/big/f.bin.partial") + ": lost bytes ";
    ASSERT_EQ(r.out.compare(0, prefix.size(), prefix), 0) << r.out;
    unsigned long long first = 0, last = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + prefix.size(), "%llu-%llu\n", &first, &last), 2) << r.out;
    EXPECT_EQ(r.out.substr(r.out.find('\n', prefix.size()) + 1),
              "ulvar-rescue: salvaged 1 of 2 entries into " + (dir_ / "out.ulvr") +
                  " (1 lost, 0 unexplained bytes skipped)\n");
    // One sector of stored bytes is less than a sector of content, plus the
    // two blocks it cuts at its ends.
    EXPECT_LE(last - first + 1, SECTOR);
    EXPECT_GT(last - first + 1, SECTOR / 2);
    const Bytes partial = read_bytes(dir_ / "left/big/f.bin.partial");
    ASSERT_EQ(partial.size(), content.size());
    for (uint64_t i = 0; i < content.size(); ++i) {
        if (i >= first && i <= last)
            ASSERT_EQ(partial[i], 0) << i;
        else
            ASSERT_EQ(partial[i], content[i]) << i;
    }
}

// Without --partial nothing is written beside the output, and a file whose
// every member is lost gets no partial file.
TEST_F(SalvagePartial, NothingProvenWritesNothing)
{
    const Bytes content = varied_content(100000, 3);  // one member
    const WalkedEntry entry = make({"-6"}, content);
    damaged_at(entry.data_offset + entry.record.stored_size / 2);
    const RunResult r = salvage();
    EXPECT_EQ(r.out, "big/ recovered\nbig/f.bin lost: data beyond repair\nulvar-rescue: salvaged 1 of 2 entries into " +
                         (dir_ / "out.ulvr") + " (1 lost, 0 unexplained bytes skipped)\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(entries_of(dir_ / "left"), std::vector<std::string>{});
}

// A partial file that cannot be written is said on standard error, after
// the report lines before it have gone out, and the walk goes on: the entry
// stays reported lost, the summary and status are those of the run.
TEST_F(SalvagePartial, PartialThatCannotBeWrittenIsSaidInItsPlace)
{
    const uint64_t span = lz_member_span(1);
    const WalkedEntry entry = make({"-1"}, varied_content(3 * span, 4));
    damaged_at(entry.data_offset + entry.record.stored_size / 2);
    make_dir(dir_ / "left");
    write_file(dir_ / "left/big", "a file where the directory would go");
    const std::string said = "ulvar-rescue: cannot write below " + (dir_ / "left/big") + ": not a directory\n";
    const std::string lines = "big/ recovered\nbig/f.bin lost: data beyond repair\n";
    const std::string summary = "ulvar-rescue: salvaged 1 of 2 entries into " + (dir_ / "out.ulvr") +
                                " (1 lost, 0 unexplained bytes skipped)\n";

    const RunResult r = salvage();
    EXPECT_EQ(r.out, lines + summary);
    EXPECT_EQ(r.err, said);
    EXPECT_EQ(r.status, 3);

    // Both streams into one pipe: the sentence comes between the lines.
    const RunResult merged = run_program_capture(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", ULVAR_RESCUE_BINARY, "salvage", "--partial", dir_ / "left",
         dir_ / "d.ulvr", dir_ / "out.ulvr"});
    EXPECT_EQ(merged.out, lines + said + summary);
    EXPECT_EQ(merged.status, 3);
}

}  // namespace
