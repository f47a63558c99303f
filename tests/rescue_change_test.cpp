// An archive changed on purpose since it was protected is not damage: verify
// and repair say so and leave it as it is, salvage gives back every entry of
// it (the record repairing the part it covers); a record of the first kind
// still reads and works as it did; a record whose header claims more than
// its file holds is refused before the archive is read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "codec/crc32.h"
#include "rescue/record/record_format.h"
#include "rescue_support.h"

namespace {

struct Scan {
    std::vector<std::string> paths;
    std::vector<uint64_t> offsets;
    uint64_t end_marker = 0;
};

Scan scan_of(const std::string& path)
{
    ArchiveIndex index;
    Scan s;
    std::string problem;
    EXPECT_EQ(scan_archive(path.c_str(), &index, &s.end_marker, &problem), 0) << problem;
    for (const ArchiveIndexEntry& e : index.entries) {
        s.paths.push_back(e.path);
        s.offsets.push_back(e.offset);
    }
    return s;
}

std::string changed_at(const std::string& archive, uint64_t offset)
{
    return "ulvar-rescue: " + archive + " has changed since it was protected (the entry header at offset " +
           std::to_string(offset) + " is not the protected one): run 'ulvar-rescue protect " + archive +
           "' again\n";
}

std::string appended_at(const std::string& archive, uint64_t offset)
{
    return "ulvar-rescue: " + archive + " has changed since it was protected (an entry header stands at offset " +
           std::to_string(offset) + ", where the protected archive ended): run 'ulvar-rescue protect " + archive +
           "' again\n";
}

std::string salvage_hint(const std::string& archive)
{
    return "ulvar-rescue: nothing written; 'ulvar-rescue salvage " + archive +
           " OUTPUT' gives back every entry it can, repairing with the record the part it covers\n";
}

// The lines salvage prints for these paths, those from `since` on written
// after the record was made.
std::string salvage_lines(const std::vector<std::string>& paths, std::size_t since)
{
    std::string out;
    for (std::size_t i = 0; i < paths.size(); ++i)
        out += paths[i] + " recovered" + (i >= since ? "; written since the record was made" : "") + "\n";
    return out;
}

// The summary of a salvage into out.ulvr of an archive changed since
// a.ulvr.parity was made.
std::string changed_summary(int recovered, int total, int lost, int covered, int since)
{
    return "ulvar-rescue: salvaged " + std::to_string(recovered) + " of " + std::to_string(total) +
           " entries into out.ulvr (" + std::to_string(lost) +
           " lost, 0 unexplained bytes skipped, changed since a.ulvr.parity was made: " + std::to_string(covered) +
           " entries from the part it covers, repaired from it first, " + std::to_string(since) +
           " written since)\n";
}

class RescueChange : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return tmp_ / name; }
    RunResult ulvar(const std::vector<std::string>& args) { return run_ulvar(args, tmp_.path()); }
    RunResult rescue(const std::vector<std::string>& args) { return run_rescue(args, tmp_.path()); }

    TempDir tmp_;
};

// A file replaced by one of the same size rebuilds the archive to the same
// length: the record must not turn it back into the old one.
TEST_F(RescueChange, SameLengthRebuildIsRefusedAndSalvagedAsItIsNow)
{
    write_file(at("a.bin"), random_bytes(40000, 7));
    std::string notes;
    for (int i = 0; i < 40; ++i)
        notes += "notes: first version\n";
    write_file(at("notes.txt"), notes);
    ASSERT_EQ(ulvar({"-c", "-0", "a.bin", "a.ulvr"}).status, 0);
    ASSERT_EQ(ulvar({"-a", "-0", "a.ulvr", "notes.txt"}).status, 0);
    ASSERT_EQ(rescue({"protect", "a.ulvr"}).status, 0);
    const Bytes protected_bytes = read_bytes(at("a.ulvr"));
    const Scan before = scan_of(at("a.ulvr"));
    ASSERT_EQ(before.paths, (std::vector<std::string>{"a.bin", "notes.txt"}));

    std::string later;
    for (int i = 0; i < 40; ++i)
        later += "notes: later version\n";
    write_file(at("notes.txt"), later);
    ASSERT_EQ(ulvar({"-a", "-0", "a.ulvr", "notes.txt"}).status, 0);
    const Bytes changed = read_bytes(at("a.ulvr"));
    ASSERT_EQ(changed.size(), protected_bytes.size()) << "a rebuild of the same length";
    ASSERT_NE(changed, protected_bytes);

    const std::string refusal = changed_at("a.ulvr", before.offsets[1]);
    EXPECT_EQ(rescue({"verify", "a.ulvr"}), (RunResult{3, "", refusal}));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"repair", "a.ulvr"}, {"repair", "-o", "out.ulvr", "a.ulvr"}})
        EXPECT_EQ(rescue(args), (RunResult{3, "", refusal + salvage_hint("a.ulvr")}));
    EXPECT_EQ(read_bytes(at("a.ulvr")), changed);
    EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"a.bin", "a.ulvr", "a.ulvr.parity", "notes.txt"}));

    EXPECT_EQ(rescue({"salvage", "a.ulvr", "out.ulvr"}),
              (RunResult{0,
                         salvage_lines(before.paths, 1) +
                             changed_summary(2, 2, 0, 1, 1),
                         ""}));
    EXPECT_EQ(read_bytes(at("out.ulvr")), changed);
}

// Appended to after protect, then damaged in the part the record covers:
// neither verify nor repair cuts the archive back to its protected length,
// and salvage gives back the old entries, repaired, and the new one.
TEST_F(RescueChange, AppendedAndDamagedArchiveKeepsItsNewEntries)
{
    make_dir(at("d"));
    for (int i = 1; i <= 7; ++i)
        write_file(at("d/f" + std::to_string(i)), random_bytes(3000 * static_cast<std::size_t>(i), 10 + i));
    ASSERT_EQ(ulvar({"-c", "d", "a.ulvr"}).status, 0);
    ASSERT_EQ(rescue({"protect", "a.ulvr"}).status, 0);
    const Scan before = scan_of(at("a.ulvr"));
    write_file(at("late.bin"), random_bytes(5000, 99));
    ASSERT_EQ(ulvar({"-a", "a.ulvr", "late.bin"}).status, 0);
    const Bytes appended = read_bytes(at("a.ulvr"));
    const Scan after = scan_of(at("a.ulvr"));
    ASSERT_EQ(after.paths.size(), 9u);
    Bytes damaged = appended;
    damaged[16 + 40] ^= 0xFF;  // in the first entry header's SHA-256
    write_file(at("a.ulvr"), damaged);

    // The damaged header's sector differs from the record too; every sector
    // wholly before the old end marker is judged.
    const uint64_t sector = le_field(read_bytes(at("a.ulvr.parity")), 32 + 12, 4);
    const std::string refusal = appended_at("a.ulvr", before.end_marker) +
                                "ulvar-rescue: a.ulvr is also damaged before the change: 1 entry header does not "
                                "check out (at offset 16); 1 of " +
                                std::to_string(before.end_marker / sector) + " sectors of " +
                                std::to_string(sector) + " bytes differ from the record\n";
    EXPECT_EQ(rescue({"verify", "a.ulvr"}), (RunResult{3, "", refusal}));
    EXPECT_EQ(rescue({"repair", "a.ulvr"}), (RunResult{3, "", refusal + salvage_hint("a.ulvr")}));
    EXPECT_EQ(read_bytes(at("a.ulvr")), damaged);
    EXPECT_FALSE(path_exists(at("a.ulvr.damaged")));

    EXPECT_EQ(rescue({"salvage", "a.ulvr", "out.ulvr"}),
              (RunResult{0,
                         salvage_lines(after.paths, 8) +
                             changed_summary(9, 9, 0, 8, 1),
                         ""}));
    EXPECT_EQ(read_bytes(at("out.ulvr")), appended);
}

// Entries without codes of their own: what the record covers comes back
// only through it, what was written since only as it is, and salvage fails
// when one of those is lost.
TEST_F(RescueChange, SalvageTakesTheCoveredPartFromTheRecordAndTheRestAsFound)
{
    for (int i = 1; i <= 4; ++i)
        write_file(at("f" + std::to_string(i)), random_bytes(20000, 20 + i));
    ASSERT_EQ(ulvar({"-c", "-0", "-e", "0", "-r", "0", "f1", "a.ulvr"}).status, 0);
    ASSERT_EQ(ulvar({"-a", "-0", "-e", "0", "-r", "0", "a.ulvr", "f2", "f3", "f4"}).status, 0);
    ASSERT_EQ(rescue({"protect", "-p", "20", "a.ulvr"}).status, 0);
    write_file(at("late.bin"), random_bytes(20000, 30));
    ASSERT_EQ(ulvar({"-a", "-0", "-e", "0", "-r", "0", "a.ulvr", "late.bin"}).status, 0);
    const Bytes appended = read_bytes(at("a.ulvr"));
    const Scan scan = scan_of(at("a.ulvr"));
    ASSERT_EQ(scan.paths, (std::vector<std::string>{"f1", "f2", "f3", "f4", "late.bin"}));
    Bytes damaged = appended;
    std::fill(damaged.begin() + static_cast<long>(scan.offsets[1]) + 1000,
              damaged.begin() + static_cast<long>(scan.offsets[1]) + 3000, 0);
    write_file(at("a.ulvr"), damaged);

    // verify names the damage of the covered part (the appended entry and
    // the new entry count are no damage).
    const uint64_t sector = le_field(read_bytes(at("a.ulvr.parity")), 32 + 12, 4);
    const uint64_t first = (scan.offsets[1] + 1000) / sector, last = (scan.offsets[1] + 2999) / sector;
    EXPECT_EQ(rescue({"verify", "a.ulvr"}),
              (RunResult{3, "",
                         appended_at("a.ulvr", scan.offsets[4]) +
                             "ulvar-rescue: a.ulvr is also damaged before the change: " +
                             std::to_string(last - first + 1) + " of " + std::to_string(scan.offsets[4] / sector) +
                             " sectors of " + std::to_string(sector) + " bytes differ from the record\n"}));

    // Without the record, f2 is lost.
    ASSERT_EQ(rename(at("a.ulvr.parity").c_str(), at("kept.parity").c_str()), 0);
    const RunResult alone = rescue({"salvage", "a.ulvr", "alone.ulvr"});
    EXPECT_EQ(alone.status, 3);
    EXPECT_NE(alone.out.find("f2 lost: data beyond repair\n"), std::string::npos) << alone.out;
    ASSERT_EQ(rename(at("kept.parity").c_str(), at("a.ulvr.parity").c_str()), 0);

    EXPECT_EQ(rescue({"salvage", "a.ulvr", "out.ulvr"}),
              (RunResult{0,
                         salvage_lines(scan.paths, 4) +
                             changed_summary(5, 5, 0, 4, 1),
                         ""}));
    EXPECT_EQ(read_bytes(at("out.ulvr")), appended);

    // Damage to the entry written since is beyond the record: that entry
    // is lost, said to be of the changed part, and salvage fails.
    std::fill(damaged.begin() + static_cast<long>(scan.offsets[4]) + 1000,
              damaged.begin() + static_cast<long>(scan.offsets[4]) + 3000, 0);
    write_file(at("a.ulvr"), damaged);
    EXPECT_EQ(rescue({"salvage", "a.ulvr", "out.ulvr"}),
              (RunResult{3,
                         salvage_lines({"f1", "f2", "f3", "f4"}, 4) +
                             "late.bin lost: data beyond repair; written since the record was made\n" +
                             changed_summary(4, 5, 1, 4, 0),
                         ""}));
}

// A record as the first version of protect wrote it (kept as a fixture):
// read, verified and used for repair as before, and said to be of the old
// kind.
TEST_F(RescueChange, RecordOfTheOldKindStillVerifiesAndRepairs)
{
    const std::string fixtures = std::string(ULVAR_SOURCE_DIR) + "/tests/fixtures/";
    const Bytes archive = read_bytes(fixtures + "record_v1.ulvr");
    const Bytes record = read_bytes(fixtures + "record_v1.ulvr.parity");
    write_file(at("old.ulvr"), archive);
    write_file(at("old.ulvr.parity"), record);
    ASSERT_EQ(archive.size(), 5401u);
    const std::string kind =
        "old.ulvr.parity: a record of the old kind: it cannot tell a change of the same length from damage "
        "(protect again for one that can: ulvar-rescue protect old.ulvr)\n";

    EXPECT_EQ(rescue({"verify", "old.ulvr"}),
              (RunResult{0, "old.ulvr: intact (5401 bytes)\nold.ulvr.parity: intact\n" + kind, ""}));

    Bytes damaged = archive;
    std::fill(damaged.begin() + 3 * 512, damaged.begin() + 4 * 512, 0);
    write_file(at("old.ulvr"), damaged);
    EXPECT_EQ(rescue({"verify", "old.ulvr"}),
              (RunResult{3,
                         "old.ulvr: damaged: 1 of 11 sectors of 512 bytes\nold.ulvr.parity: intact\n" + kind +
                             "repair can restore the archive: ulvar-rescue repair old.ulvr\n",
                         ""}));
    EXPECT_EQ(rescue({"repair", "old.ulvr"}),
              (RunResult{0,
                         "old.ulvr: damaged: 1 of 11 sectors of 512 bytes\nrepaired old.ulvr: every byte restored "
                         "(archive hash verified); the damaged file is kept as old.ulvr.damaged\n",
                         ""}));
    EXPECT_EQ(read_bytes(at("old.ulvr")), archive);
    EXPECT_EQ(read_bytes(at("old.ulvr.parity")), record);

    // A damaged record of the old kind is rewritten as it was.
    Bytes bad_record = record;
    bad_record[544 + 100] ^= 0x01;
    write_file(at("old.ulvr.parity"), bad_record);
    EXPECT_EQ(rescue({"repair", "old.ulvr"}).status, 0);
    EXPECT_EQ(read_bytes(at("old.ulvr.parity")), record);
}

// One slot whose header claims 1 TiB of archive in 512-byte sectors, k = 1
// and m = 253: refused from the record's own size. The archive is a sparse
// file of that size, and the program runs under a CPU-time limit that
// reading it would exceed many times over.
TEST_F(RescueChange, RecordTooShortForItsGeometryIsRefusedBeforeTheArchiveIsRead)
{
    const uint64_t length = uint64_t{1} << 40;
    write_file(at("a.ulvr"), Bytes{});
    ASSERT_EQ(truncate(at("a.ulvr").c_str(), static_cast<off_t>(length)), 0);

    RecordGeometry g;
    g.sector = 512;
    g.archive_length = length;
    g.data_layers = 1;
    g.check_layers = 1;
    g.parity_layers = 253;
    g.rows = length / 512;
    g.leaf_rows = 128;
    ASSERT_TRUE(geometry_consistent(g));
    RecordHeader h;
    h.geometry = g;
    h.record_id = compute_record_id(h);
    Bytes slot(g.slot_size(), 0);
    encode_header(h, slot.data() + RECORD_FRAME_HEADER);
    const FrameHeader frame{h.record_id, 0, g.sector, crc32_compute(slot.data() + RECORD_FRAME_HEADER, g.sector)};
    encode_frame_header(frame, slot.data());
    write_file(at("a.ulvr.parity"), slot);
    ASSERT_EQ(slot.size(), 544u);

    const std::string refusal = "ulvar-rescue: a.ulvr.parity holds 544 bytes, too few for the record its header "
                                "describes (" +
                                std::to_string(g.record_length()) + " bytes): it cannot repair anything\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"verify", "a.ulvr"}, {"repair", "a.ulvr"}, {"repair", "-o", "out.ulvr", "a.ulvr"}}) {
        std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -t 20; exec \"$@\"", "sh", ULVAR_RESCUE_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(run_program_capture(argv, tmp_.path()), (RunResult{3, "", refusal}));
    }
    EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"a.ulvr", "a.ulvr.parity"}));
}

}  // namespace
