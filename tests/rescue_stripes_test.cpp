// The record of stripes over the long code, end to end: scattered sector
// losses near the share, which rows of short codes cannot repair, a long
// stretch, and damage to the record besides; and records of the earlier
// kinds, still read and repaired as before.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "codec/crc32.h"
#include "rescue/record/record_build.h"
#include "rescue/record/record_format.h"
#include "rescue_support.h"
#include "rs/rs16_erasures.h"
#include "util/byte_order.h"
#include "util/rescue_file.h"

namespace {

// Zeroes `share` of the archive's 4 KiB units, chosen at random (seeded).
void zero_scattered(Bytes& d, double share, uint64_t seed)
{
    zero_random_units(d, 4096, seed, [share](std::size_t units) {
        return static_cast<std::size_t>(static_cast<double>(units) * share + 0.5);
    });
}

class RescueStripes : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        // About 6 MiB of stored random data, 1500 sectors of 4 KiB.
        const std::string a = make_archive(*dir_, "six", 12, 6 << 20, 77);
        RunResult p = run_rescue({"protect", "-p", "7", a});
        ASSERT_EQ(p.status, 0) << p.err;
        archive_ = new Bytes(read_bytes(a));
        record_ = new Bytes(read_bytes(a + ".parity"));
    }
    static void TearDownTestSuite()
    {
        delete archive_;
        delete record_;
        delete dir_;
    }
    static TempDir* dir_;
    static Bytes* archive_;
    static Bytes* record_;
    TempDir tmp_;
    std::string a_ = tmp_ / "a.ulvr";
};

TempDir* RescueStripes::dir_ = nullptr;
Bytes* RescueStripes::archive_ = nullptr;
Bytes* RescueStripes::record_ = nullptr;

TEST_F(RescueStripes, LossesNearTheShareAreRepairedByteForByte)
{
    ASSERT_EQ(le_field(*record_, 32 + 8, 2), 3u);
    const uint64_t sector = le_field(*record_, 32 + 12, 4);
    ASSERT_EQ(sector, 4096u) << "the losses below are whole sectors";
    struct Case {
        const char* name;
        std::function<void(Bytes&)> archive;
        std::function<void(Bytes&)> record;  // may be empty
    };
    const Case cases[] = {
        {"6% of the sectors zeroed at random", [](Bytes& d) { zero_scattered(d, 0.06, 1); }, nullptr},
        {"6% of the sectors zeroed at random, another draw", [](Bytes& d) { zero_scattered(d, 0.06, 2); }, nullptr},
        {"one zeroed stretch of 6%", [](Bytes& d) { zero_stretch(d, 0.06, 3); }, nullptr},
        {"3% scattered, record with a zeroed stretch of 2% and scattered sectors",
         [](Bytes& d) { zero_scattered(d, 0.03, 4); },
         [](Bytes& r) {
             zero_stretch(r, 0.02, 5);
             zero_scattered(r, 0.01, 6);
         }},
        {"4% scattered, record cut by 5%", [](Bytes& d) { zero_scattered(d, 0.04, 7); },
         [](Bytes& r) { cut_tail(r, 0.05); }},
        // Few losses take the direct path, without the transforms.
        {"8 sectors zeroed at random", [](Bytes& d) { zero_scattered(d, 0.005, 8); }, nullptr},
        {"5 sectors zeroed at random, 3 record sectors besides", [](Bytes& d) { zero_scattered(d, 0.003, 9); },
         [](Bytes& r) { zero_scattered(r, 0.02, 10); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes archive = *archive_, record = *record_;
        c.archive(archive);
        if (c.record)
            c.record(record);
        write_file(a_, archive);
        write_file(a_ + ".parity", record);
        const std::string line = damage_line(a_, *archive_, archive, sector);
        std::string record_line = a_ + ".parity: intact\n", rewritten;
        if (c.record) {
            uint64_t slots = 0;
            const uint64_t slot = sector + 32;
            for (uint64_t at = 0; at < record_->size(); at += slot)
                slots += record.size() < at + slot ||
                         !std::equal(record_->begin() + static_cast<long>(at),
                                     record_->begin() + static_cast<long>(at + slot),
                                     record.begin() + static_cast<long>(at));
            const std::string counted =
                std::to_string(slots) + " of " + std::to_string(record_->size() / slot) + " sectors";
            record_line = a_ + ".parity: damaged: " + counted + "\n";
            rewritten = a_ + ".parity: rewritten (" + counted + " were damaged)\n";
        }
        EXPECT_EQ(run_rescue({"verify", a_}),
                  (RunResult{3, line + record_line + "repair can restore the archive: ulvar-rescue repair " + a_ + "\n",
                             ""}));
        EXPECT_EQ(run_rescue({"repair", a_}),
                  (RunResult{0,
                             line + "repaired " + a_ +
                                 ": every byte restored (archive hash verified); the damaged file is kept as " + a_ +
                                 ".damaged\n" + rewritten,
                             ""}));
        EXPECT_EQ(read_bytes(a_), *archive_);
        EXPECT_EQ(read_bytes(a_ + ".damaged"), archive);
        EXPECT_EQ(read_bytes(a_ + ".parity"), *record_);
        std::remove((a_ + ".damaged").c_str());
    }
}

// The same 6% loss against a record of rows of short codes at the same
// share (made through the library, as protect made it before): some row
// gets more losses than its parity.
TEST_F(RescueStripes, RowsOfShortCodesCannotRepairTheSameLoss)
{
    const std::string rows_record = tmp_ / "rows.parity";
    {
        Fd in;
        uint64_t length = 0;
        std::string problem;
        write_file(a_, *archive_);
        ASSERT_EQ(open_regular(a_.c_str(), &in, &length, &problem), OpenOutcome::ok) << problem;
        const RecordGeometry g = choose_geometry(length, 4096, 7);
        ASSERT_LE(g.codeword_length(), 255);
        Fd out(open(rows_record.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        ASSERT_GE(out.get(), 0);
        RecordHeader header;
        BuildFailure failure;
        ASSERT_TRUE(build_record(in.get(), g, out.get(), &header, &failure));
        EXPECT_GE(read_bytes(rows_record).size(), record_->size()) << "the record of stripes is no larger";
    }
    Bytes archive = *archive_;
    zero_scattered(archive, 0.06, 1);
    write_file(a_, archive);
    RunResult rows = run_rescue({"verify", "-R", rows_record, a_});
    EXPECT_EQ(rows.status, 3);
    EXPECT_NE(rows.out.find("repair cannot restore the archive whole"), std::string::npos) << rows.out;
    write_file(a_ + ".parity", *record_);
    EXPECT_EQ(run_rescue({"verify", a_}).status, 3);
    EXPECT_NE(run_rescue({"verify", a_}).out.find("repair can restore the archive"), std::string::npos);
}

// Past the parity of the stripe: the repair fails cleanly, with the
// message of old, and writes nothing in place.
TEST_F(RescueStripes, MoreLossThanTheParityFailsCleanly)
{
    const uint64_t m = le_field(*record_, 32 + 28, 2), rows = le_field(*record_, 32 + 32, 8);
    ASSERT_EQ(rows, 1u);
    Bytes archive = *archive_;
    std::mt19937_64 rng(9);
    std::vector<std::size_t> units(archive.size() / 4096);
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = i;
    std::shuffle(units.begin(), units.end(), rng);
    for (uint64_t i = 0; i < m + 1; ++i)
        std::fill_n(archive.begin() + static_cast<long>(units[i] * 4096), 4096, 0);
    write_file(a_, archive);
    write_file(a_ + ".parity", *record_);
    const std::string line = damage_line(a_, *archive_, archive, 4096);
    const std::string stays =
        std::to_string(m + 1) + " sectors (" + std::to_string((m + 1) * 4096) + " bytes)";
    EXPECT_EQ(run_rescue({"verify", a_}),
              (RunResult{3, line + a_ + ".parity: intact\nrepair cannot restore the archive whole: " + stays +
                                " would stay damaged\n",
                         ""}));
    RunResult r = run_rescue({"repair", a_});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out.substr(0, line.size()), line);
    EXPECT_EQ(read_bytes(a_), archive);
    EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"a.ulvr", "a.ulvr.parity"}));
}

// What a record of stripes must hold, found the plain way, one stripe at a
// time on this thread: the checksum sectors (the CRC-32 of every data
// sector), their copy when there is one, and the parity of every stripe as
// encoding its pieces chunk after chunk gives it. Compares each frame's
// payload with it; the frame headers and the archive hash are verify's.
void expect_plain_encoding(const Bytes& archive, const Bytes& record)
{
    RecordHeader header;
    ASSERT_GE(record.size(), RECORD_FRAME_HEADER + RECORD_HEADER_SIZE);
    ASSERT_TRUE(decode_header(record.data() + RECORD_FRAME_HEADER, &header));
    const RecordGeometry& g = header.geometry;
    ASSERT_TRUE(g.stripes);
    ASSERT_EQ(record.size(), g.record_length());
    const uint64_t R = g.rows, S = g.sector;
    const uint32_t k = g.data_layers, c = g.check_layers, m = g.parity_layers;
    auto payload = [&](uint64_t q, uint64_t r) {
        return Bytes(record.begin() + static_cast<long>(frame_slot(g, q * R + r) * g.slot_size() + RECORD_FRAME_HEADER),
                     record.begin() + static_cast<long>((frame_slot(g, q * R + r) + 1) * g.slot_size()));
    };
    Rs16Code code;
    ASSERT_TRUE(rs16_code(k + c, m, &code));
    const uint32_t M = code.span();
    for (uint64_t r = 0; r < R; ++r) {
        SCOPED_TRACE("stripe " + std::to_string(r));
        // Pieces k + c data and checksum sectors, then M more for the
        // chunks' zero tail.
        Bytes pieces((static_cast<uint64_t>(code.chunks()) * M) * S, 0);
        for (uint64_t l = 0; l < k; ++l) {
            const uint64_t at = (l * R + r) * S;
            if (at < archive.size())
                std::copy_n(archive.begin() + static_cast<long>(at), std::min<uint64_t>(S, archive.size() - at),
                            pieces.begin() + static_cast<long>(l * S));
            put_le32(pieces.data() + k * S + 4 * l, crc32_compute(pieces.data() + l * S, S));
        }
        for (uint64_t q = 0; q < c; ++q) {
            const Bytes want(pieces.begin() + static_cast<long>((k + q) * S),
                             pieces.begin() + static_cast<long>((k + q + 1) * S));
            EXPECT_EQ(payload(q, r), want) << "checksum sector " << q;
            if (g.check_copies()) {
                EXPECT_EQ(payload(c + m + q, r), want) << "copy of checksum sector " << q;
            }
        }
        std::vector<uint8_t*> at(static_cast<std::size_t>(code.chunks()) * M);
        for (std::size_t i = 0; i < at.size(); ++i)
            at[i] = pieces.data() + i * S;
        Bytes sums(static_cast<std::size_t>(M) * S, 0), scratch(static_cast<std::size_t>(M) * S);
        std::vector<uint8_t*> sum(M), work(M);
        for (uint32_t i = 0; i < M; ++i) {
            sum[i] = sums.data() + i * S;
            work[i] = scratch.data() + i * S;
        }
        for (uint32_t j = 0; j < code.chunks(); ++j)
            rs16_encode_chunk(code, j, at.data() + static_cast<std::size_t>(j) * M, sum.data(), work.data(), S);
        rs16_encode_finish(code, sum.data(), S);
        for (uint32_t t = 0; t < m; ++t)
            ASSERT_EQ(payload(c + t, r), Bytes(sum[t], sum[t] + S)) << "parity sector " << t;
    }
}

// protect's record of stripes, made on any number of threads, is the
// plain encoding of the archive, byte for byte, and verifies. The cases
// run the pipeline through hundreds of chunks (small sectors at a low
// share: a short span), with two stripes, with chunks that hold only
// checksum sectors and a short last one, and through few long chunks.
TEST(RescueStripeBuild, RecordIsThePlainEncodingOnEveryThreadCount)
{
    TempDir tmp;
    const struct {
        const char* name;
        std::size_t bytes;
        const char* sector;
        const char* percent;
        uint64_t rows;  // what the geometry gives, so that the case tests what it says
    } cases[] = {
        {"two stripes, hundreds of chunks", 40u << 20, "512", "1", 2},
        {"one stripe, 402 chunks of 4", 1500u << 10, "1024", "1", 1},
        {"one stripe, 7 chunks of 128", 3000u << 10, "4096", "10", 1},
        {"one stripe, 4 chunks of 256", 3000u << 10, "4096", "30", 1},
    };
    int seed = 40;
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        ++seed;
        const std::string a = make_archive(tmp, "case" + std::to_string(seed), 3, t.bytes, seed, "-0");
        const Bytes archive = read_bytes(a);
        Bytes first;
        for (const char* threads : {"1", "2", "3", "16", "40"}) {
            RunResult r;
            environment_run(std::string("ULVAR_THREADS=") + threads,
                            {"protect", "-s", t.sector, "-p", t.percent, "-o", tmp / "rec", a}, &r);
            ASSERT_EQ(r.status, 0) << r.err;
            const Bytes record = read_bytes(tmp / "rec");
            if (first.empty()) {
                first = record;
                ASSERT_EQ(le_field(record, 32 + 32, 8), t.rows);
                expect_plain_encoding(archive, record);
            }
            EXPECT_EQ(record, first) << threads << " threads";
        }
        RunResult v = run_rescue({"verify", "-R", tmp / "rec", a});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
}

// The build stops cleanly wherever its input or output fails: an archive
// shorter than its geometry (the file shrank while it was read), in the
// first, a middle or the last batch of chunks, is EIO on the archive; a
// record it cannot write is the write's error. Nothing hangs or crashes
// with the pipeline's other tasks in flight.
TEST(RescueStripeBuild, ShortArchiveOrUnwritableRecordFailsCleanly)
{
    TempDir tmp;
    const std::size_t length = 24u << 20;
    const std::string data = tmp / "data";
    write_file(data, random_bytes(length, 3));
    const std::vector<uint8_t> structure(52, 0);
    const RecordGeometry g = choose_geometry(length, 4096, 10, structure.size(), true);
    ASSERT_TRUE(g.stripes);
    // Chunks of 4 MiB, so that the cuts below fall in different ones.
    Rs16Code code;
    ASSERT_TRUE(rs16_code(g.data_layers + g.check_layers, g.parity_layers, &code));
    ASSERT_EQ(uint64_t{code.span()} * g.rows * g.sector, 4u << 20);
    ASSERT_GE(code.chunks(), 5u);
    struct Case {
        const char* name;
        std::size_t keep;  // bytes of the archive left
        bool record_writable;
        bool on_archive;
        int error;
    };
    const Case cases[] = {
        {"cut in the first batch", 1u << 20, true, true, EIO},
        {"cut in a middle batch", 12u << 20, true, true, EIO},
        {"last byte missing", length - 1, true, true, EIO},
        {"record not writable", length, false, false, EBADF},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        const std::string archive = tmp / "archive";
        Bytes bytes = read_bytes(data);
        bytes.resize(t.keep);
        write_file(archive, bytes);
        write_file(tmp / "rec", std::string());
        Fd in(open(archive.c_str(), O_RDONLY));
        Fd out(open((tmp / "rec").c_str(), t.record_writable ? O_RDWR : O_RDONLY));
        ASSERT_GE(in.get(), 0);
        ASSERT_GE(out.get(), 0);
        RecordHeader header;
        BuildFailure failure;
        EXPECT_FALSE(build_record(in.get(), g, out.get(), &header, &failure, structure));
        EXPECT_EQ(failure.on_archive, t.on_archive);
        EXPECT_EQ(failure.error_number, t.error);
    }
}

// A record of rows with the structure section, as protect wrote it before
// records of stripes (kept as a fixture): verified, repaired with its own
// decoder (bit errors in many sectors too), and rewritten as it was.
TEST(RescueOldRecords, RecordOfRowsStillVerifiesAndRepairs)
{
    TempDir tmp;
    const std::string fixtures = std::string(ULVAR_SOURCE_DIR) + "/tests/fixtures/";
    const Bytes archive = read_bytes(fixtures + "record_v2.ulvr");
    const Bytes record = read_bytes(fixtures + "record_v2.ulvr.parity");
    ASSERT_EQ(archive.size(), 14243u);
    ASSERT_EQ(le_field(record, 32 + 8, 2), 2u);
    const std::string a = tmp / "old.ulvr";
    write_file(a, archive);
    write_file(a + ".parity", record);
    EXPECT_EQ(run_rescue({"verify", a}), (RunResult{0, a + ": intact (14243 bytes)\n" + a + ".parity: intact\n", ""}));

    Bytes damaged = archive;
    std::fill_n(damaged.begin() + 3 * 512, 512, 0);
    for (int i = 0; i < 3; ++i)
        damaged[20 * 512 + 7 + i] ^= 0x5A;
    write_file(a, damaged);
    EXPECT_EQ(run_rescue({"verify", a}),
              (RunResult{3,
                         a + ": damaged: 2 of 28 sectors of 512 bytes\n" + a +
                             ".parity: intact\nrepair can restore the archive: ulvar-rescue repair " + a + "\n",
                         ""}));
    EXPECT_EQ(run_rescue({"repair", a}),
              (RunResult{0,
                         a + ": damaged: 2 of 28 sectors of 512 bytes\nrepaired " + a +
                             ": every byte restored (archive hash verified); the damaged file is kept as " + a +
                             ".damaged\n",
                         ""}));
    EXPECT_EQ(read_bytes(a), archive);

    // Bit errors in more sectors than the rows' parity: corrected as errors.
    Bytes flipped = archive;
    for (uint64_t s = 0; s < 10; ++s)
        flipped[s * 1400 + 33] ^= 0x01;
    write_file(a, flipped);
    RunResult r = run_rescue({"repair", "-o", tmp / "out.ulvr", a});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_bytes(tmp / "out.ulvr"), archive);

    // A damaged record of this kind is rewritten as it was.
    Bytes bad_record = record;
    bad_record[544 * 4 + 100] ^= 0x01;
    write_file(a, archive);
    write_file(a + ".parity", bad_record);
    EXPECT_EQ(run_rescue({"repair", a}).status, 0);
    EXPECT_EQ(read_bytes(a + ".parity"), record);
}

}  // namespace
