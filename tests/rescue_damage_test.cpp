// Repair end to end, one case per kind of damage: an archive of 30 entries
// made by ulvar, protected at 7%, damaged the way storage damages files
// (in the archive, in the record, or both), then verified and repaired by
// the built program. Success must mean the archive byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rescue_support.h"

namespace {

constexpr std::size_t SECTOR = 4096;
constexpr std::size_t SLOT = SECTOR + 32;

class RescueDamage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        const std::string a = make_archive(*dir_, "thirty", 30, 2 << 20, 13);
        // The layout the cases are worked out for: an explicit -s is kept
        // whatever the default for this size.
        RunResult p = run_rescue({"protect", "-p", "7", "-s", "4096", a});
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
    void place(const Bytes& archive, const Bytes& record)
    {
        write_file(a_, archive);
        write_file(a_ + ".parity", record);
    }

    static TempDir* dir_;
    static Bytes* archive_;
    static Bytes* record_;
    TempDir tmp_;
    std::string a_ = tmp_ / "a.ulvr";
};

TempDir* RescueDamage::dir_ = nullptr;
Bytes* RescueDamage::archive_ = nullptr;
Bytes* RescueDamage::record_ = nullptr;

struct DamageCase {
    const char* name;
    std::function<void(Bytes&)> archive;
    std::function<void(Bytes&)> record;  // may be empty
    bool record_shifted = false;         // the record's slots moved: its damage is not counted slot by slot
};

// Damage that spoils more sectors than a stripe has parity, and more
// symbols of a column than the parity corrects as errors: beyond the
// record, and left to ulvar's own codes.
struct BeyondErasuresCase {
    const char* name;
    std::function<void(Bytes&)> archive;
    std::function<void(Bytes&)> record;  // may be empty
};

// The header copies sit in slots 0, T/2 + 1 and T + 2; each loses a
// different byte, so only a byte-wise vote recovers the header.
void damage_every_header_copy(Bytes& r)
{
    const std::size_t slots = r.size() / SLOT;
    const std::size_t frames = slots - 3;
    const std::size_t copies[3] = {0, frames / 2 + 1, frames + 2};
    for (int c = 0; c < 3; ++c)
        r[copies[c] * SLOT + 32 + 12 + 8 * c] ^= 0x10;
}

const std::vector<DamageCase>& damage_cases()
{
    static const std::vector<DamageCase> cases = {
        {"bit errors 1e-6", [](Bytes& d) { flip_bits(d, 1e-6, 1); }, nullptr},
        {"bit errors 1e-5", [](Bytes& d) { flip_bits(d, 1e-5, 1); }, nullptr},
        {"bit errors 1e-4", [](Bytes& d) { flip_bits(d, 1e-4, 2); }, nullptr},
        {"bit errors 5e-4", [](Bytes& d) { flip_bits(d, 5e-4, 3); }, nullptr},
        {"random bytes 1e-3", [](Bytes& d) { random_bytes_at_rate(d, 1e-3, 4); }, nullptr},
        {"one 64-byte burst", [](Bytes& d) { burst(d, 64, 5); }, nullptr},
        {"one zeroed 4 KiB run", [](Bytes& d) { zero_runs(d, 1, 4096, 6); }, nullptr},
        {"eight zeroed 4 KiB runs", [](Bytes& d) { zero_runs(d, 8, 4096, 7); }, nullptr},
        {"2% of sectors zeroed", [](Bytes& d) { zero_fraction_of_sectors(d, 0.02, 8); }, nullptr},
        {"one zeroed run of 3%", [](Bytes& d) { zero_stretch(d, 0.03, 9); }, nullptr},
        {"8 zeroed sectors and bit errors 1e-6",
         [](Bytes& d) {
             zero_runs(d, 8, 512, 10);
             flip_bits(d, 1e-6, 11);
         },
         nullptr},
        {"8 zeroed sectors and bit errors 1e-4",
         [](Bytes& d) {
             zero_runs(d, 8, 512, 10);
             flip_bits(d, 1e-4, 11);
         },
         nullptr},
        {"a flipped bit in every entry header", [](Bytes& d) { EXPECT_EQ(flip_bit_in_every_entry_header(d, 12), 31); },
         nullptr},
        {"last 1% cut off", [](Bytes& d) { cut_tail(d, 0.01); }, nullptr},
        {"trailing junk", [](Bytes& d) { d.insert(d.end(), 3000, 0x5A); }, nullptr},
        {"8 zeroed runs, record with bit errors 1e-5", [](Bytes& d) { zero_runs(d, 8, 4096, 14); },
         [](Bytes& r) { flip_bits(r, 1e-5, 15); }},
        {"8 zeroed runs, record with bit errors 1e-4", [](Bytes& d) { zero_runs(d, 8, 4096, 14); },
         [](Bytes& r) { flip_bits(r, 1e-4, 15); }},
        {"bit errors 1e-4, every header copy damaged in another place",
         [](Bytes& d) { flip_bits(d, 1e-4, 21); },
         damage_every_header_copy},
        {"8 zeroed runs, record with a zeroed run of 5%", [](Bytes& d) { zero_runs(d, 8, 4096, 16); },
         [](Bytes& r) { zero_stretch(r, 0.05, 17); }},
        {"8 zeroed runs, record cut by 10%", [](Bytes& d) { zero_runs(d, 8, 4096, 18); },
         [](Bytes& r) { cut_tail(r, 0.10); }},
        {"8 zeroed runs, record shifted by inserted bytes", [](Bytes& d) { zero_runs(d, 8, 4096, 19); },
         [](Bytes& r) {
             r.insert(r.begin() + r.size() / 3, 777, 0xC3);
             r.insert(r.begin(), 5, 0);
         },
         true},
        {"8 zeroed runs, record lost bytes in the middle", [](Bytes& d) { zero_runs(d, 8, 4096, 20); },
         [](Bytes& r) { r.erase(r.begin() + r.size() / 2, r.begin() + r.size() / 2 + 1000); }, true},
        {"a zeroed run of 2%, every header copy damaged in another place",
         [](Bytes& d) { zero_stretch(d, 0.02, 21); },
         damage_every_header_copy},
    };
    return cases;
}

TEST_F(RescueDamage, EveryKindOfDamageIsRepairedByteForByte)
{
    for (const DamageCase& c : damage_cases()) {
        SCOPED_TRACE(c.name);
        Bytes archive = *archive_, record = *record_;
        c.archive(archive);
        if (c.record)
            c.record(record);
        ASSERT_NE(archive, *archive_);
        place(archive, record);

        std::string record_line = a_ + ".parity: intact\n";
        const std::size_t record_slots = record_->size() / SLOT;
        if (c.record && !c.record_shifted)
            record_line = a_ + ".parity: damaged: " + std::to_string(differing_units(*record_, record, SLOT)) +
                          " of " + std::to_string(record_slots) + " sectors\n";
        RunResult v = run_rescue({"verify", a_});
        EXPECT_EQ(v.status, 3);
        EXPECT_EQ(v.err, "");
        if (!c.record_shifted) {
            EXPECT_EQ(v.out, damage_line(a_, *archive_, archive) + record_line +
                                 "repair can restore the archive: ulvar-rescue repair " + a_ + "\n");
        }

        const std::string out = tmp_ / "out.ulvr";
        RunResult r = run_rescue({"repair", "-o", out, a_});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_bytes(out), *archive_) << "a repair that reports success returns the archive";
        EXPECT_EQ(read_bytes(a_), archive) << "with -o the archive is left alone";
        if (!c.record_shifted) {
            std::string expect = damage_line(a_, *archive_, archive) + "repaired into " + out +
                                 ": every byte restored (archive hash verified)\n";
            if (c.record)
                expect += a_ + ".parity: rewritten (" + std::to_string(differing_units(*record_, record, SLOT)) +
                          " of " + std::to_string(record_slots) + " sectors were damaged)\n";
            EXPECT_EQ(r.out, expect);
        }
        // A damaged record is rewritten once the archive is whole.
        EXPECT_EQ(read_bytes(a_ + ".parity"), *record_);
        std::remove(out.c_str());
    }
}

// Damage to the second half of the archive alone: the first still
// matches the record, which is then known to be this archive's.
void in_second_half(Bytes& d, const std::function<void(Bytes&)>& damage)
{
    Bytes half(d.begin() + static_cast<long>(d.size() / 2), d.end());
    damage(half);
    std::copy(half.begin(), half.end(), d.begin() + static_cast<long>(d.size() / 2));
}

const std::vector<BeyondErasuresCase>& beyond_erasure_cases()
{
    static const std::vector<BeyondErasuresCase> cases = {
        {"bit errors 5e-3 in the second half",
         [](Bytes& d) { in_second_half(d, [](Bytes& h) { flip_bits(h, 5e-3, 2); }); }, nullptr},
        {"random bytes 5e-2 in the second half",
         [](Bytes& d) { in_second_half(d, [](Bytes& h) { random_bytes_at_rate(h, 5e-2, 4); }); }, nullptr},
        {"bit errors 5e-3 in the archive's second half, 1e-4 in the record",
         [](Bytes& d) { in_second_half(d, [](Bytes& h) { flip_bits(h, 5e-3, 3); }); },
         [](Bytes& r) { flip_bits(r, 1e-4, 15); }},
    };
    return cases;
}

// Beyond the record: verify and repair say how much stays damaged, repair
// writes only with -o, and the partly repaired archive holds no byte that
// is neither the protected one nor the damaged one (nothing miscorrected).
TEST_F(RescueDamage, DamageInMoreSectorsThanTheParityIsLeftAsFound)
{
    for (const BeyondErasuresCase& c : beyond_erasure_cases()) {
        SCOPED_TRACE(c.name);
        Bytes archive = *archive_, record = *record_;
        c.archive(archive);
        if (c.record)
            c.record(record);
        place(archive, record);
        RunResult v = run_rescue({"verify", a_});
        EXPECT_EQ(v.status, 3);
        EXPECT_EQ(v.err, "");
        EXPECT_NE(v.out.find("repair cannot restore the archive whole: "), std::string::npos) << v.out;
        RunResult in_place = run_rescue({"repair", a_});
        EXPECT_EQ(in_place.status, 3);
        EXPECT_EQ(read_bytes(a_), archive) << "nothing is written without -o";
        const std::string out = tmp_ / "out.ulvr";
        RunResult r = run_rescue({"repair", "-o", out, a_});
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.out.find("partly repaired into " + out + ": "), std::string::npos) << r.out;
        const Bytes got = read_bytes(out);
        ASSERT_EQ(got.size(), archive_->size());
        std::size_t foreign = 0;
        for (std::size_t i = 0; i < got.size(); ++i)
            foreign += got[i] != (*archive_)[i] && got[i] != archive[i];
        EXPECT_EQ(foreign, 0u);
        std::remove(out.c_str());
    }
}

// Corrections column by column, whole or partial, give the same bytes and
// the same report for every thread count.
TEST_F(RescueDamage, ErrorCorrectionIsTheSameForEveryThreadCount)
{
    const std::function<void(Bytes&)> damages[] = {
        [](Bytes& d) { flip_bits(d, 5e-4, 41); },
        [](Bytes& d) { in_second_half(d, [](Bytes& h) { flip_bits(h, 2e-3, 42); }); },
    };
    for (const auto& damage : damages) {
        Bytes archive = *archive_;
        damage(archive);
        place(archive, *record_);
        const std::string out = tmp_ / "out.ulvr";
        RunResult first;
        Bytes first_bytes;
        for (const char* threads : {"1", "3", "16"}) {
            std::remove(out.c_str());
            RunResult r;
            environment_run(std::string("ULVAR_THREADS=") + threads, {"repair", "-o", out, a_}, &r);
            if (first_bytes.empty()) {
                first = r;
                first_bytes = read_bytes(out);
                continue;
            }
            EXPECT_EQ(r.status, first.status) << threads;
            EXPECT_EQ(r.out, first.out) << threads;
            EXPECT_EQ(read_bytes(out), first_bytes) << threads << " threads";
        }
    }
}

// Restoring lost sectors, with the record whole, cut short or shifted
// (its frames then read from their places, held in memory, or found away
// from them): verify's report and the repaired bytes are the same for
// every thread count.
TEST_F(RescueDamage, ErasureRepairsAndTheirReportsAreTheSameForEveryThreadCount)
{
    const struct {
        const char* name;
        std::function<void(Bytes&)> record;
    } cases[] = {
        {"record whole", nullptr},
        {"record cut by 10%", [](Bytes& r) { cut_tail(r, 0.10); }},
        {"record shifted by inserted bytes", [](Bytes& r) { r.insert(r.begin() + r.size() / 3, 777, 0xC3); }},
        {"record with bit errors 1e-4", [](Bytes& r) { flip_bits(r, 1e-4, 15); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes archive = *archive_, record = *record_;
        zero_runs(archive, 8, 512, 31);
        if (c.record)
            c.record(record);
        const std::string out = tmp_ / "out.ulvr";
        RunResult first_verify, first_repair;
        for (const char* threads : {"1", "3", "16"}) {
            place(archive, record);  // a repair rewrites a damaged record
            std::remove(out.c_str());
            RunResult v, r;
            environment_run(std::string("ULVAR_THREADS=") + threads, {"verify", a_}, &v);
            environment_run(std::string("ULVAR_THREADS=") + threads, {"repair", "-o", out, a_}, &r);
            EXPECT_EQ(v.status, 3) << threads;
            EXPECT_EQ(r.status, 0) << threads << r.out << r.err;
            EXPECT_EQ(read_bytes(out), *archive_) << threads << " threads";
            if (first_verify.out.empty()) {
                first_verify = v;
                first_repair = r;
                continue;
            }
            EXPECT_EQ(v.out, first_verify.out) << threads;
            EXPECT_EQ(v.err, first_verify.err) << threads;
            EXPECT_EQ(r.out, first_repair.out) << threads;
        }
    }
}

TEST_F(RescueDamage, RepairInPlaceKeepsTheDamagedFileAside)
{
    Bytes archive = *archive_;
    zero_runs(archive, 8, 4096, 30);
    place(archive, *record_);
    RunResult r = run_rescue({"repair", a_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, damage_line(a_, *archive_, archive) + "repaired " + a_ +
                         ": every byte restored (archive hash verified); the damaged file is kept as " + a_ +
                         ".damaged\n");
    EXPECT_EQ(read_bytes(a_), *archive_);
    EXPECT_EQ(read_bytes(a_ + ".damaged"), archive);
    // A second repair of new damage never replaces the first damaged copy.
    Bytes again = *archive_;
    burst(again, 64, 31);
    write_file(a_, again);
    RunResult second = run_rescue({"repair", a_});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(read_bytes(a_ + ".damaged"), archive);
    EXPECT_EQ(read_bytes(a_ + ".damaged.2"), again);
    EXPECT_EQ(read_bytes(a_), *archive_);
    EXPECT_EQ(entries_of(tmp_.path()),
              (std::vector<std::string>{"a.ulvr", "a.ulvr.damaged", "a.ulvr.damaged.2", "a.ulvr.parity"}));
    // The repaired archive extracts to the files that went in.
    RunResult t = run_ulvar({"-t", a_});
    EXPECT_EQ(t.status, 0) << t.out << t.err;
}

// Damage beyond the record: without -o nothing is written; with -o the
// partly repaired archive is, and the status says it is not whole. Stripe
// 0 loses more sectors than it has parity (data sector (l, r) is archive
// sector l R + r); the other stripes, when there are any, only three.
TEST_F(RescueDamage, DamageBeyondTheRecordIsReportedAndOnlyWrittenOnRequest)
{
    const uint64_t k = le_field(*record_, 32 + 24, 2), m = le_field(*record_, 32 + 28, 2);
    const uint64_t rows = le_field(*record_, 32 + 32, 8);
    ASSERT_GT(k, m + 6);
    Bytes archive = *archive_;
    auto zero_sector = [&](uint64_t layer, uint64_t row) {
        std::fill(archive.begin() + (layer * rows + row) * SECTOR, archive.begin() + (layer * rows + row + 1) * SECTOR,
                  0);
    };
    const uint64_t lost = m + 5;
    for (uint64_t l = 0; l < lost; ++l)
        zero_sector(l, 0);
    for (uint64_t r = 1; r < rows; ++r)
        for (uint64_t l = 0; l < 3; ++l)
            zero_sector(l, r);
    place(archive, *record_);
    const std::string line = damage_line(a_, *archive_, archive);
    const std::string stays = std::to_string(lost) + " sectors (" + std::to_string(lost * SECTOR) + " bytes)";

    RunResult v = run_rescue({"verify", a_});
    EXPECT_EQ(v.status, 3);
    EXPECT_EQ(v.out, line + a_ + ".parity: intact\nrepair cannot restore the archive whole: " + stays +
                         " would stay damaged\n");

    RunResult r = run_rescue({"repair", a_});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, line + "cannot restore it whole: " + stays +
                         " stay damaged; nothing written ('repair -o OUTPUT' writes the partly repaired archive)\n");
    EXPECT_EQ(read_bytes(a_), archive);
    EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"a.ulvr", "a.ulvr.parity"}));

    const std::string out = tmp_ / "partial.ulvr";
    RunResult p = run_rescue({"repair", "-o", out, a_});
    EXPECT_EQ(p.status, 3);
    EXPECT_EQ(p.out, line + "partly repaired into " + out + ": " + stays +
                         " stay damaged; ulvar's own error correction may restore them on extraction\n");
    const Bytes partial = read_bytes(out);
    ASSERT_EQ(partial.size(), archive_->size());
    EXPECT_EQ(differing_units(*archive_, partial, SECTOR), lost) << "row 1 repaired, row 0 left as found";
    EXPECT_EQ(read_bytes(a_ + ".parity"), *record_) << "an archive that is not whole never rewrites the record";
}

TEST_F(RescueDamage, DamageToTheRecordAloneIsFoundAndTheRecordRewritten)
{
    Bytes record = *record_;
    zero_runs(record, 3, 4096, 50);
    flip_bits(record, 1e-5, 51);
    place(*archive_, record);
    const std::string state = a_ + ".parity: damaged: " + std::to_string(differing_units(*record_, record, SLOT)) +
                              " of " + std::to_string(record_->size() / SLOT) + " sectors\n";
    RunResult v = run_rescue({"verify", a_});
    EXPECT_EQ(v.status, 3);
    EXPECT_EQ(v.out, a_ + ": intact (" + std::to_string(archive_->size()) + " bytes)\n" + state +
                         "repair rewrites the record: ulvar-rescue repair " + a_ + "\n");
    RunResult r = run_rescue({"repair", a_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, a_ + ": intact\n" + a_ + ".parity: rewritten (" +
                         std::to_string(differing_units(*record_, record, SLOT)) + " of " +
                         std::to_string(record_->size() / SLOT) + " sectors were damaged)\n");
    EXPECT_EQ(read_bytes(a_ + ".parity"), *record_);
    EXPECT_EQ(read_bytes(a_), *archive_);
    EXPECT_EQ(run_rescue({"verify", a_}).status, 0);
}

// A record that only gained bytes (junk after its end, or bytes before its
// first sector) has every sector sound: verify says what happened to it
// instead of "0 of N sectors", and repair rewrites it all the same.
TEST_F(RescueDamage, RecordThatOnlyGainedBytesSaysSo)
{
    const std::string slots = std::to_string(record_->size() / SLOT);
    Bytes flipped = *record_;
    flipped[SLOT + 100] ^= 0x01;
    flipped[5 * SLOT + 7] ^= 0x80;  // a frame header
    const struct {
        const char* name;
        std::function<void(Bytes&)> damage;
        std::string state;      // verify's line after "<record>: damaged: "
        std::string rewritten;  // repair's text in "rewritten (...)"
    } cases[] = {
        {"junk appended", [](Bytes& r) { r.insert(r.end(), 3000, 0x5A); }, "3000 bytes too many at the end",
         "3000 bytes too many at the end"},
        {"one byte appended", [](Bytes& r) { r.push_back(0); }, "1 bytes too many at the end",
         "1 bytes too many at the end"},
        {"a copy of the record appended", [](Bytes& r) { r.insert(r.end(), record_->begin(), record_->end()); },
         std::to_string(record_->size()) + " bytes too many at the end",
         std::to_string(record_->size()) + " bytes too many at the end"},
        {"two sectors damaged and junk appended",
         [&](Bytes& r) {
             r = flipped;
             r.insert(r.end(), 100, 0xA5);
         },
         "2 of " + slots + " sectors, 100 bytes too many at the end",
         "2 of " + slots + " sectors were damaged, 100 bytes too many at the end"},
        {"bytes inserted before the first sector", [](Bytes& r) { r.insert(r.begin(), 5, 0); },
         "all " + slots + " sectors intact but out of place, 5 bytes too many",
         "all " + slots + " sectors intact but out of place, 5 bytes too many"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes record = *record_;
        c.damage(record);
        place(*archive_, record);
        RunResult v = run_rescue({"verify", a_});
        EXPECT_EQ(v.status, 3);
        EXPECT_EQ(v.err, "");
        EXPECT_EQ(v.out, a_ + ": intact (" + std::to_string(archive_->size()) + " bytes)\n" + a_ +
                             ".parity: damaged: " + c.state + "\nrepair rewrites the record: ulvar-rescue repair " +
                             a_ + "\n");
        RunResult r = run_rescue({"repair", a_});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, a_ + ": intact\n" + a_ + ".parity: rewritten (" + c.rewritten + ")\n");
        EXPECT_EQ(read_bytes(a_ + ".parity"), *record_);
        EXPECT_EQ(read_bytes(a_), *archive_);
        EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"a.ulvr", "a.ulvr.parity"}));
        EXPECT_EQ(run_rescue({"verify", a_}).status, 0);
    }

    // With the archive damaged too, repair restores it and then the record.
    Bytes archive = *archive_, record = *record_;
    zero_runs(archive, 2, 4096, 70);
    record.insert(record.end(), 3000, 0x5A);
    place(archive, record);
    RunResult v = run_rescue({"verify", a_});
    EXPECT_EQ(v.status, 3);
    EXPECT_EQ(v.out, damage_line(a_, *archive_, archive) + a_ +
                         ".parity: damaged: 3000 bytes too many at the end\nrepair can restore the archive: "
                         "ulvar-rescue repair " + a_ + "\n");
    const std::string out = tmp_ / "out.ulvr";
    RunResult r = run_rescue({"repair", "-o", out, a_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, damage_line(a_, *archive_, archive) + "repaired into " + out +
                         ": every byte restored (archive hash verified)\n" + a_ +
                         ".parity: rewritten (3000 bytes too many at the end)\n");
    EXPECT_EQ(read_bytes(out), *archive_);
    EXPECT_EQ(read_bytes(a_ + ".parity"), *record_);
}

TEST_F(RescueDamage, UnusableOrForeignRecordsAreRefused)
{
    TempDir other_dir;
    const std::string other = make_archive(other_dir, "other", 5, 300000, 77);
    ASSERT_EQ(run_rescue({"protect", other}).status, 0);
    Bytes archive = *archive_;
    zero_runs(archive, 2, 4096, 60);
    Bytes cut = archive;
    cut.pop_back();
    Bytes no_headers = *record_;
    for (std::size_t at = 0; at + 8 <= no_headers.size(); ++at)
        if (std::equal(no_headers.begin() + at, no_headers.begin() + at + 8, "ULVR-REC"))
            std::fill(no_headers.begin() + at, no_headers.begin() + at + 84, 0);
    const Bytes foreign = read_bytes(other + ".parity");
    const struct {
        const char* name;
        const Bytes& archive;
        Bytes record;
        std::string err;
    } cases[] = {
        {"random bytes", archive, random_bytes(record_->size(), 61),
         a_ + ".parity is not a recovery record, or all copies of its header are damaged"},
        {"empty", archive, Bytes{}, a_ + ".parity is not a recovery record, or all copies of its header are damaged"},
        {"every header copy wiped", archive, no_headers,
         a_ + ".parity is not a recovery record, or all copies of its header are damaged"},
        // A valid archive of another length is taken for one changed on
        // purpose; a damaged one is checked against the record and fits nowhere.
        {"another archive's record, valid archive", archive, foreign,
         a_ + " has changed since it was protected (it is a valid archive of " + std::to_string(archive.size()) +
             " bytes, the record is for " + std::to_string(read_bytes(other).size()) + "): run 'ulvar-rescue protect " +
             a_ + "' again"},
        {"another archive's record, damaged archive", cut, foreign,
         a_ + ".parity does not fit " + a_ +
             ": no sector of the archive matches it (a record of another archive, or damage beyond repair)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        place(c.archive, c.record);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"verify", a_}, {"repair", a_}, {"repair", "-o", tmp_ / "out", a_}}) {
            RunResult r = run_rescue(args);
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "ulvar-rescue: " + c.err + "\n");
        }
        EXPECT_EQ(read_bytes(a_), c.archive);
        EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"a.ulvr", "a.ulvr.parity"}));
    }
}

// A small archive (about 270 KB) at -p 7: 4096-byte sectors leave it 66 of
// them, one row with a single parity sector, so an 8 KiB zeroed run is
// beyond the record. The default sectors follow the archive's size and
// repair it.
TEST(RescueSmallArchive, DefaultSectorsRepairWhatFourKiBSectorsCannot)
{
    TempDir tmp;
    const std::string a = make_archive(tmp, "small", 10, 250000, 41);
    const Bytes original = read_bytes(a);
    ASSERT_EQ(original.size(), 269191u) << "the archive the figures below are for";
    Bytes damaged = original;
    std::fill(damaged.begin() + 100 * 512, damaged.begin() + 100 * 512 + 8192, 0);
    const std::string copy = tmp / "copy.ulvr";
    write_file(copy, damaged);
    const std::string out = tmp / "out.ulvr";

    // The old default, asked for explicitly: one row, one parity sector (and
    // the two copies of the archive's structure).
    RunResult p4 = run_rescue({"protect", "-p", "7", "-s", "4096", "-o", tmp / "4096.parity", a});
    EXPECT_EQ(p4.status, 0);
    EXPECT_EQ(p4.err, "");
    EXPECT_EQ(p4.out, a + ": record " + tmp / "4096.parity" +
                          " written: 28896 bytes (10.7% of 269191)\n"
                          "  1 rows of 66 data, 1 checksum and 1 parity sectors of 4096 bytes; "
                          "repairs up to 0 lost bytes in one stretch\n");
    RunResult v4 = run_rescue({"verify", "-R", tmp / "4096.parity", copy});
    EXPECT_EQ(v4.status, 3);
    EXPECT_EQ(v4.out, damage_line(copy, original, damaged, 4096) + tmp / "4096.parity" +
                          ": intact\nrepair cannot restore the archive whole: 3 sectors (12288 bytes) would stay "
                          "damaged\n");
    RunResult r4 = run_rescue({"repair", "-R", tmp / "4096.parity", "-o", out, copy});
    EXPECT_EQ(r4.status, 3);
    EXPECT_EQ(r4.err, "");
    EXPECT_EQ(r4.out, damage_line(copy, original, damaged, 4096) + "partly repaired into " + out +
                          ": 3 sectors (12288 bytes) stay damaged; ulvar's own error correction may restore them "
                          "on extraction\n");
    EXPECT_NE(read_bytes(out), original);
    std::remove(out.c_str());

    // The default: 512-byte sectors, one stripe of 22 parity sectors.
    RunResult p = run_rescue({"protect", "-p", "7", a});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out, a + ": record " + a +
                         ".parity written: 17408 bytes (6.5% of 269191)\n"
                         "  1 rows of 526 data, 5 checksum and 22 parity sectors of 512 bytes; "
                         "repairs up to 10752 lost bytes in one stretch\n");
    RunResult v = run_rescue({"verify", "-R", a + ".parity", copy});
    EXPECT_EQ(v.status, 3);
    EXPECT_EQ(v.err, "");
    EXPECT_EQ(v.out, damage_line(copy, original, damaged, 512) + a +
                         ".parity: intact\nrepair can restore the archive: ulvar-rescue repair " + copy + "\n");
    RunResult r = run_rescue({"repair", "-R", a + ".parity", "-o", out, copy});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, damage_line(copy, original, damaged, 512) + "repaired into " + out +
                         ": every byte restored (archive hash verified)\n");
    EXPECT_EQ(read_bytes(out), original);
    EXPECT_EQ(read_bytes(copy), damaged);
}

}  // namespace
