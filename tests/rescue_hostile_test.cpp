// Records and disks that work against the program: a record whose header is
// valid but claims an archive far larger than anything on disk, records of
// nothing but frames that point nowhere, and a disk that fills up while the
// repaired archive is written.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "codec/crc32.h"
#include "rescue/record/record_format.h"
#include "rescue_support.h"

namespace {

// A record file of just the header slots (and `frames` frames of zeros),
// every header and frame header well formed, for the given geometry.
Bytes forged_record(const RecordGeometry& g, uint64_t frames)
{
    RecordHeader h;
    h.geometry = g;
    h.record_id = compute_record_id(h);
    const uint64_t f = g.slot_size();
    Bytes slot(f, 0);
    Bytes out;
    auto put = [&](uint64_t number, bool header) {
        std::fill(slot.begin(), slot.end(), 0);
        if (header)
            encode_header(h, slot.data() + RECORD_FRAME_HEADER);
        FrameHeader frame{h.record_id, number, g.sector, crc32_compute(slot.data() + RECORD_FRAME_HEADER, g.sector)};
        encode_frame_header(frame, slot.data());
        out.insert(out.end(), slot.begin(), slot.end());
    };
    put(header_slot(g, 0), true);
    for (uint64_t i = 0; i < frames; ++i)
        put(frame_slot(g, i), false);
    put(header_slot(g, 1), true);
    put(header_slot(g, 2), true);
    return out;
}

class RescueHostile : public ::testing::Test {
protected:
    TempDir tmp_;
    std::string a_ = make_archive(tmp_, "a", 6, 400000, 3);
};

TEST_F(RescueHostile, RecordClaimingAHugeArchiveIsRefusedAtOnce)
{
    // Cut short, so that it fails the scan and is taken as damaged, not as
    // an archive changed on purpose.
    Bytes archive = read_bytes(a_);
    archive.pop_back();
    write_file(a_, archive);
    const uint64_t length = archive.size();
    for (uint64_t claimed : {uint64_t{1} << 50, RECORD_MAX_ARCHIVE, length * 3}) {
        SCOPED_TRACE(claimed);
        const RecordGeometry g = choose_geometry(claimed, 4096, 7);
        ASSERT_TRUE(geometry_consistent(g));
        write_file(a_ + ".parity", forged_record(g, 10));
        const auto start = std::chrono::steady_clock::now();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"verify", a_}, {"repair", a_}, {"repair", "-o", tmp_ / "out.ulvr", a_}}) {
            RunResult r = run_rescue(args);
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "ulvar-rescue: " + a_ + " holds " + std::to_string(length) + " of the " +
                                 std::to_string(claimed) +
                                 " bytes the record was made for: more is missing than the record can restore\n");
        }
        // Not a loop over the claimed size: well under a minute even for 2^52 bytes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    }
    EXPECT_FALSE(path_exists(tmp_ / "out.ulvr"));
}

// A header that fits the archive's length, with frames that are all zeros
// or absent: nothing can be repaired, nothing is reported whole.
TEST_F(RescueHostile, RecordOfEmptyFramesRepairsNothing)
{
    Bytes archive = read_bytes(a_);
    const Bytes original = archive;
    zero_runs(archive, 1, 4096, 4);
    write_file(a_, archive);
    const RecordGeometry g = choose_geometry(archive.size(), 4096, 7);
    write_file(a_ + ".parity", forged_record(g, g.frames()));
    RunResult r = run_rescue({"repair", "-o", tmp_ / "out.ulvr", a_});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    if (path_exists(tmp_ / "out.ulvr")) {
        EXPECT_NE(read_bytes(tmp_ / "out.ulvr"), original);
    }
    EXPECT_EQ(read_bytes(a_), archive);
}

TEST_F(RescueHostile, FullDiskWhileWritingTheRepairLeavesEverythingAsItWas)
{
    ASSERT_EQ(run_rescue({"protect", a_}).status, 0);
    Bytes archive = read_bytes(a_);
    zero_runs(archive, 3, 4096, 5);
    write_file(a_, archive);
    const Bytes record = read_bytes(a_ + ".parity");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"repair", a_}, {"repair", "-o", tmp_ / "out.ulvr", a_}}) {
        RunResult r = run_rescue_with_file_limit(args, 64 * 1024);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const std::string target = args.size() == 2 ? "a.ulvr" : "out.ulvr";
        EXPECT_TRUE(matches_temp_name(r.err, "ulvar-rescue: cannot write " + tmp_.path() + "/." + target + ".tmp-",
                                      ": File too large\n"))
            << r.err;
        EXPECT_EQ(read_bytes(a_), archive);
        EXPECT_EQ(read_bytes(a_ + ".parity"), record);
        EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"a-files", "a.ulvr", "a.ulvr.parity"}));
    }
}

}  // namespace
