// ulvar-rescue salvage end to end: one archive made by ulvar -c, a table of
// damage done to copies of it, and for each the exact report, status and
// output. Every output is checked with the real ulvar -t, and every entry in
// it must be, header, path and stored bytes, the entry of the intact
// archive.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "archive_walk.h"
#include "rescue_support.h"
#include "test_support.h"

namespace {

Bytes text_bytes(std::size_t count, const std::string& word)
{
    std::string text;
    for (std::size_t i = 0; text.size() < count; ++i)
        text += word + " " + std::to_string(i * 7919 % 1000) + "\n";
    text.resize(count);
    return Bytes(text.begin(), text.end());
}

// Hidden names in a directory: the temporaries salvage and the record repair
// write beside their outputs.
std::vector<std::string> leftovers(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name[0] == '.' && name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    return names;
}

// The archive every case damages: directories, compressed and stored files,
// an empty file, made with ulvar's defaults.
class SalvageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tree_ = new TempDir();
        const TempDir& t = *tree_;
        make_dir(t / "d");
        make_dir(t / "d/e");
        write_file(t / "d/a.txt", text_bytes(6000, "alpha"));
        write_file(t / "d/b.bin", random_bytes(40000, 1));
        write_file(t / "d/c.txt", text_bytes(20000, "gamma"));
        write_file(t / "d/e/f.bin", random_bytes(3000, 2));
        write_file(t / "d/empty", Bytes{});
        RunResult made = run_ulvar({"-c", "d"}, t.path());
        ASSERT_EQ(made.status, 0) << made.err;
        original_ = new Bytes(read_bytes(t / "d.ulvr"));
        // 4096-byte sectors: one parity sector per byte position takes back
        // the 4096-byte zeroed run of the cases below (the default, sized to
        // the 10% share of this small archive, repairs less).
        RunResult protected_ = run_rescue({"protect", "-s", "4096", t / "d.ulvr"});
        ASSERT_EQ(protected_.status, 0) << protected_.err;
        record_ = new Bytes(read_bytes(t / "d.ulvr.parity"));
        walked_ = new WalkedArchive(walk_intact_archive(t / "d.ulvr"));
        ASSERT_EQ(stored_paths(*walked_), (std::vector<std::string>{"d/", "d/a.txt", "d/b.bin",
                                                                     "d/c.txt", "d/e/", "d/e/f.bin",
                                                                     "d/empty"}));
    }
    static void TearDownTestSuite()
    {
        delete walked_;
        delete record_;
        delete original_;
        delete tree_;
    }

    const WalkedArchive& walked() const { return *walked_; }
    const Bytes& original() const { return *original_; }
    const Bytes& record() const { return *record_; }
    const WalkedEntry& entry(std::size_t i) const { return walked_->entries.at(i); }
    std::size_t count() const { return walked_->entries.size(); }

    // Checks an output: ulvar -t passes it, and its entries are the listed
    // entries of the intact archive, in order and byte for byte.
    void expect_output_holds(const std::string& output, const std::vector<std::size_t>& kept)
    {
        RunResult tested = run_ulvar({"-t", output});
        EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
        EXPECT_EQ(tested.err, "");
        WalkedArchive out = walk_archive(output);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.entry_count, kept.size());
        ASSERT_EQ(out.entries.size(), kept.size());
        const Bytes bytes = read_bytes(output);
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const WalkedEntry& want = entry(kept[i]);
            const WalkedEntry& got = out.entries[i];
            EXPECT_TRUE(std::equal(bytes.begin() + static_cast<long>(got.offset),
                                   bytes.begin() + static_cast<long>(got.offset + got.length),
                                   original().begin() + static_cast<long>(want.offset),
                                   original().begin() + static_cast<long>(want.offset + want.length)))
                << want.record.path;
        }
    }

    TempDir dir_;

private:
    static TempDir* tree_;
    static Bytes* original_;
    static Bytes* record_;  // the intact archive's recovery record
    static WalkedArchive* walked_;
};

TempDir* SalvageTest::tree_ = nullptr;
Bytes* SalvageTest::original_ = nullptr;
Bytes* SalvageTest::record_ = nullptr;
WalkedArchive* SalvageTest::walked_ = nullptr;

// What one damage case expects. Lines name entries of the intact archive by
// index; kept lists the entries the output must hold.
struct Expected {
    std::vector<std::pair<std::size_t, std::string>> lines;  // entry, what follows its path
    std::vector<std::size_t> kept;
    std::string summary;  // without the leading program name and the trailing newline
    int status = 0;
    bool written = true;
};

struct DamageCase {
    const char* name;
    std::function<void(Bytes&, const WalkedArchive&)> damage;
    // out: OUTPUT; in: DAMAGED, whose record is in + ".parity"
    std::function<Expected(const WalkedArchive&, const std::string& out, const std::string& in)> expected;
    bool with_record = false;  // the intact archive's record lies beside DAMAGED
};

std::string stdout_of(const WalkedArchive& a, const Expected& e)
{
    std::string text;
    for (const auto& [index, rest] : e.lines)
        text += a.entries.at(index).record.path + " " + rest + "\n";
    return text + "ulvar-rescue: " + e.summary + "\n";
}

std::vector<std::size_t> all_but(std::size_t n, std::vector<std::size_t> missing)
{
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < n; ++i)
        if (std::find(missing.begin(), missing.end(), i) == missing.end())
            kept.push_back(i);
    return kept;
}

std::vector<std::pair<std::size_t, std::string>> recovered_lines(
    const std::vector<std::size_t>& kept, std::size_t corrected_index = SIZE_MAX,
    const std::string& corrected_note = "")
{
    std::vector<std::pair<std::size_t, std::string>> lines;
    for (std::size_t i : kept)
        lines.emplace_back(i, i == corrected_index ? "recovered (" + corrected_note + ")" : "recovered");
    return lines;
}

// not_found: entries of which no header was met, named only when any are.
std::string salvaged(std::size_t recovered, const WalkedArchive& a, const std::string& out,
                     uint64_t lost, uint64_t skipped, uint64_t not_found = 0)
{
    return "salvaged " + std::to_string(recovered) + " of " + std::to_string(a.entries.size()) +
           " entries into " + out + " (" + std::to_string(lost) + " lost, " +
           (not_found > 0 ? std::to_string(not_found) + " not found, " : "") + std::to_string(skipped) +
           " unexplained bytes skipped)";
}

// Every entry back, one with a note.
Expected all_back(const WalkedArchive& a, const std::string& out, std::size_t corrected = SIZE_MAX,
                  const std::string& note = "", uint64_t skipped = 0)
{
    Expected e;
    e.kept = all_but(a.entries.size(), {});
    e.lines = recovered_lines(e.kept, corrected, note);
    e.summary = salvaged(a.entries.size(), a, out, 0, skipped);
    return e;
}

// The header of one entry is gone: every other entry back, the lost one's
// bytes skipped, and the count in the archive header not met.
Expected header_lost(const WalkedArchive& a, const std::string& out, std::size_t lost)
{
    Expected e;
    e.kept = all_but(a.entries.size(), {lost});
    e.lines = recovered_lines(e.kept);
    e.summary = salvaged(e.kept.size(), a, out, 0, a.entries[lost].length, 1);
    e.status = 3;
    return e;
}

void flip(Bytes& b, uint64_t offset, uint8_t mask)
{
    b.at(offset) ^= mask;
}

// 4 KiB of zeros from about 100 bytes before the third entry: the end of
// the second entry's data and the third entry's header. The run starts at
// an even offset: the record's code works on 2-byte symbols, and its one
// parity sector restores a run across two sectors only where no symbol
// holds bytes of both.
void zero_run_over_a_header(Bytes& b, const WalkedArchive& a)
{
    std::fill_n(b.begin() + static_cast<long>((a.entries[2].offset - 100) & ~uint64_t{1}), 4096, 0);
}

const std::vector<DamageCase>& damage_cases()
{
    static const std::vector<DamageCase> cases = {
        {"clean", [](Bytes&, const WalkedArchive&) {},
         [](const WalkedArchive& a, const std::string& out, const std::string&) { return all_back(a, out); }},
        {"one bit flipped in a file header",
         [](Bytes& b, const WalkedArchive& a) { flip(b, a.entries[2].offset + 40, 0x04); },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             return all_back(a, out, 2, "1 bytes corrected");
         }},
        {"two bits flipped in two bytes of a header, its CRC-32 one of them",
         [](Bytes& b, const WalkedArchive& a) {
             flip(b, a.entries[3].offset + 6, 0x01);
             flip(b, a.entries[3].offset + 79, 0x80);
         },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             return all_back(a, out, 3, "2 bytes corrected");
         }},
        {"path length flipped to zero: an early end marker",
         [](Bytes& b, const WalkedArchive& a) {
             ASSERT_EQ(b[a.entries[5].offset], 9);  // "d/e/f.bin": two bits set
             b[a.entries[5].offset] = 0;
         },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             return all_back(a, out, 5, "1 bytes corrected");
         }},
        {"one bit flipped in a directory header",
         [](Bytes& b, const WalkedArchive& a) { flip(b, a.entries[4].offset + 70, 0x10); },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             return all_back(a, out, 4, "1 bytes corrected");
         }},
        {"one bit flipped in every header",
         [](Bytes& b, const WalkedArchive& a) {
             for (const auto& e : a.entries)
                 flip(b, e.offset + 50, 0x01);
         },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             Expected e = all_back(a, out);
             for (auto& line : e.lines)
                 line.second = "recovered (1 bytes corrected)";
             return e;
         }},
        {"zeroed header, and a bit flipped in every header after it",
         [](Bytes& b, const WalkedArchive& a) {
             std::fill_n(b.begin() + static_cast<long>(a.entries[2].offset), ENTRY_HEADER_SIZE, 0);
             for (std::size_t i = 3; i < a.entries.size(); ++i)
                 flip(b, a.entries[i].offset + 20, 0x40);
         },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             Expected e = header_lost(a, out, 2);
             for (std::size_t i = 2; i < e.lines.size(); ++i)
                 e.lines[i].second = "recovered (1 bytes corrected)";
             return e;
         }},
        {"zeroed header",
         [](Bytes& b, const WalkedArchive& a) {
             std::fill_n(b.begin() + static_cast<long>(a.entries[2].offset), ENTRY_HEADER_SIZE, 0);
         },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             return header_lost(a, out, 2);
         }},
        {"three bits flipped in a header: no correction of one or two bits holds",
         [](Bytes& b, const WalkedArchive& a) {
             flip(b, a.entries[1].offset + 10, 0x01);
             flip(b, a.entries[1].offset + 33, 0x20);
             flip(b, a.entries[1].offset + 70, 0x02);
         },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             return header_lost(a, out, 1);
         }},
        {"junk between two entries",
         [](Bytes& b, const WalkedArchive& a) {
             Bytes junk = random_bytes(300, 9);
             b.insert(b.begin() + static_cast<long>(a.entries[4].offset), junk.begin(), junk.end());
         },
         [](const WalkedArchive& a, const std::string& out, const std::string&) { return all_back(a, out, SIZE_MAX, "", 300); }},
        {"archive header destroyed",
         [](Bytes& b, const WalkedArchive&) { std::fill_n(b.begin(), ARCHIVE_HEADER_SIZE, 0xFF); },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             Expected e = all_back(a, out);
             e.summary = "salvaged 7 entries into " + out +
                         " (0 lost, 0 unexplained bytes skipped, archive header rebuilt)";
             return e;
         }},
        {"archive header destroyed and junk between entries",
         [](Bytes& b, const WalkedArchive& a) {
             Bytes junk = random_bytes(100, 10);
             b.insert(b.begin() + static_cast<long>(a.entries[3].offset), junk.begin(), junk.end());
             std::fill_n(b.begin(), 4, 0);
         },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             Expected e = all_back(a, out);
             e.summary = "salvaged 7 entries into " + out +
                         " (0 lost, 100 unexplained bytes skipped, archive header rebuilt)";
             e.status = 3;
             return e;
         }},
        {"cut off inside an entry's data",
         [](Bytes& b, const WalkedArchive& a) {
             b.resize(a.entries[3].data_offset + a.entries[3].record.stored_size / 2);
         },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             Expected e;
             e.kept = {0, 1, 2};
             e.lines = recovered_lines(e.kept);
             e.lines.emplace_back(3, "lost: truncated");
             // The three entries after the cut are not found at all.
             e.summary = salvaged(3, a, out, 1, 0, 3);
             e.status = 3;
             return e;
         }},
        {"end marker cut off",
         [](Bytes& b, const WalkedArchive&) { b.resize(b.size() - 2); },
         [](const WalkedArchive& a, const std::string& out, const std::string&) { return all_back(a, out); }},
        {"trailing junk after the end marker",
         [](Bytes& b, const WalkedArchive&) {
             Bytes junk = random_bytes(100, 11);
             b.insert(b.end(), junk.begin(), junk.end());
         },
         [](const WalkedArchive& a, const std::string& out, const std::string&) { return all_back(a, out, SIZE_MAX, "", 100); }},
        {"bytes damaged within the codes",
         [](Bytes& b, const WalkedArchive& a) {
             for (int i = 0; i < 5; ++i)
                 b.at(a.entries[2].data_offset + 1000 + 3 * i) ^= 0x5A;
         },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             return all_back(a, out, 2, "5 bytes corrected");
         }},
        {"zeroed sector inside one entry's data, beyond its codes",
         [](Bytes& b, const WalkedArchive& a) {
             std::fill_n(b.begin() + static_cast<long>(a.entries[2].data_offset + 4096), 512, 0);
         },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             Expected e;
             e.kept = all_but(a.entries.size(), {2});
             e.lines = recovered_lines(e.kept);
             e.lines.insert(e.lines.begin() + 2, {2, "lost: data beyond repair"});
             e.summary = salvaged(e.kept.size(), a, out, 1, 0);
             e.status = 3;
             return e;
         }},
        {"bit flipped in a header whose data is beyond repair",
         [](Bytes& b, const WalkedArchive& a) {
             flip(b, a.entries[2].offset + 40, 0x04);
             std::fill_n(b.begin() + static_cast<long>(a.entries[2].data_offset + 4096), 512, 0);
         },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             // The correction is not borne out, so the header counts as
             // lost and the search goes on after it.
             return header_lost(a, out, 2);
         }},
        {"zeroed run over a header and data, with the record beside it", zero_run_over_a_header,
         [](const WalkedArchive& a, const std::string& out, const std::string& in) {
             Expected e = all_back(a, out);
             e.summary = salvaged(a.entries.size(), a, out, 0, 0);
             e.summary.insert(e.summary.size() - 1, ", repaired whole from " + in + ".parity first");
             return e;
         },
         true},
        {"the same run without the record", zero_run_over_a_header,
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             Expected e;
             // The first entry's data ends in the run; the next header is gone.
             e.kept = all_but(a.entries.size(), {1, 2});
             e.lines = recovered_lines(e.kept);
             e.lines.insert(e.lines.begin() + 1, {1, "lost: data beyond repair"});
             e.summary = salvaged(e.kept.size(), a, out, 1, a.entries[2].length, 1);
             e.status = 3;
             return e;
         }},
        {"nothing left but the archive header",
         [](Bytes& b, const WalkedArchive&) {
             std::fill(b.begin() + ARCHIVE_HEADER_SIZE, b.end(), 0);
         },
         [](const WalkedArchive& a, const std::string& out, const std::string&) {
             Expected e;
             const uint64_t size = a.entries.back().offset + a.entries.back().length + 2;
             e.summary = "nothing recovered, " + out + " not written (0 lost, 7 not found, " +
                         std::to_string(size - ARCHIVE_HEADER_SIZE - 2) + " unexplained bytes skipped)";
             e.status = 3;
             e.written = false;
             return e;
         }},
    };
    return cases;
}

TEST_F(SalvageTest, DamageTable)
{
    for (const DamageCase& c : damage_cases()) {
        SCOPED_TRACE(c.name);
        Bytes damaged = original();
        c.damage(damaged, walked());
        const std::string in = dir_ / "damaged.ulvr";
        const std::string out = dir_ / "out.ulvr";
        write_file(in, damaged);
        unlink(out.c_str());
        unlink((in + ".parity").c_str());
        if (c.with_record)
            write_file(in + ".parity", record());

        RunResult r = run_rescue({"salvage", in, out});
        const Expected e = c.expected(walked(), out, in);
        EXPECT_EQ(r.out, stdout_of(walked(), e));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, e.status);
        EXPECT_EQ(read_bytes(in), damaged) << "DAMAGED was written";
        EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
        ASSERT_EQ(path_exists(out), e.written);
        if (!e.written)
            continue;
        expect_output_holds(out, e.kept);
        if (e.kept.size() == count()) {
            EXPECT_EQ(read_bytes(out), original()) << "every entry back gives the archive back";
        }
        // Restores run ahead of the walk on several threads; one thread gives
        // the same report and the same output.
        const Bytes output = read_bytes(out);
        RunResult one;
        environment_run("ULVAR_THREADS=1", {"salvage", in, out}, &one);
        EXPECT_EQ(one.out, r.out);
        EXPECT_EQ(one.status, r.status);
        EXPECT_TRUE(read_bytes(out) == output) << "one thread";
    }
}

}  // namespace
