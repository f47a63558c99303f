// The progress the record's passes and the salvage walk tell the reporter
// their caller hands them: every pass over the archive or the record is
// announced with its file and length and then told through to its end, the
// bytes done never pass the pass's total, and what a reporter is told
// changes nothing the libraries write or return.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "rescue/record/record_build.h"
#include "rescue/record/record_engine.h"
#include "rescue/record/record_structure.h"
#include "rescue/salvage/salvage_output.h"
#include "rescue/salvage/salvage_source.h"
#include "rescue/salvage/salvage_walk.h"
#include "rescue/verbs/salvage_messages.h"
#include "rescue_support.h"
#include "util/open_file.h"
#include "util/progress_reporter.h"
#include "util/rescue_file.h"

namespace {

// What a reporter was told, in order; the hooks may be called from any
// thread.
struct Told {
    struct Pass {
        uint64_t total = 0;
        std::string name;
        std::vector<std::pair<uint64_t, uint64_t>> fractions;  // part, whole
        std::vector<uint64_t> sets;
        std::vector<uint64_t> reaches;
    };
    std::mutex mutex;
    std::vector<Pass> passes{Pass{}};  // [0]: what came before any pass

    Pass& current() { return passes.back(); }
};

ProgressReporter recorder(Told* told)
{
    ProgressReporter r;
    r.context = told;
    r.pass = [](void* c, uint64_t total, std::string_view name) {
        Told& t = *static_cast<Told*>(c);
        std::lock_guard<std::mutex> lock(t.mutex);
        t.passes.push_back(Told::Pass{total, std::string(name), {}, {}, {}});
    };
    r.fraction = [](void* c, uint64_t part, uint64_t whole) {
        Told& t = *static_cast<Told*>(c);
        std::lock_guard<std::mutex> lock(t.mutex);
        t.current().fractions.emplace_back(part, whole);
    };
    r.set = [](void* c, uint64_t done) {
        Told& t = *static_cast<Told*>(c);
        std::lock_guard<std::mutex> lock(t.mutex);
        t.current().sets.push_back(done);
    };
    r.reach = [](void* c, uint64_t done) {
        Told& t = *static_cast<Told*>(c);
        std::lock_guard<std::mutex> lock(t.mutex);
        t.current().reaches.push_back(done);
    };
    return r;
}

// A pass told as fractions of one whole, rising to that whole.
void expect_fractions_to_the_end(const Told::Pass& pass)
{
    ASSERT_FALSE(pass.fractions.empty()) << pass.name;
    const uint64_t whole = pass.fractions.front().second;
    uint64_t before = 0;
    for (const auto& [part, w] : pass.fractions) {
        EXPECT_EQ(w, whole) << pass.name;
        EXPECT_GE(part, before) << pass.name;
        EXPECT_LE(part, whole) << pass.name;
        before = part;
    }
    EXPECT_EQ(pass.fractions.back().first, whole) << pass.name;
}

class RescueReporter : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        archive_ = new std::string(make_archive(*dir_, "a", 12, 3 << 20, 5));
    }
    static void TearDownTestSuite()
    {
        delete archive_;
        delete dir_;
    }

    // The record of the archive at `path`, of stripes or of rows, built
    // through the library with `progress`; its bytes.
    static Bytes build(const std::string& path, const std::string& record, bool stripes,
                       const ProgressReporter& progress)
    {
        Fd in;
        uint64_t length = 0;
        std::string problem;
        EXPECT_EQ(open_regular(path.c_str(), &in, &length, &problem), OpenOutcome::ok) << problem;
        ArchiveIndex index;
        uint64_t end_marker = 0;
        EXPECT_EQ(scan_archive(path.c_str(), &index, &end_marker, &problem), 0) << problem;
        ArchiveStructure structure;
        EXPECT_TRUE(structure_of_archive(in.get(), index, end_marker, &structure));
        free_archive_index(&index);
        const std::vector<uint8_t> section = encode_structure(structure);
        const RecordGeometry g = choose_geometry(length, 4096, 7, section.size(), stripes);
        Fd out(open(record.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        EXPECT_GE(out.get(), 0);
        RecordHeader header;
        BuildFailure failure;
        EXPECT_TRUE(build_record(in.get(), g, out.get(), &header, &failure, section, progress));
        return read_bytes(record);
    }

    static TempDir* dir_;
    static std::string* archive_;
    TempDir tmp_;
};

TempDir* RescueReporter::dir_ = nullptr;
std::string* RescueReporter::archive_ = nullptr;

// Protect's build is told as the share of the archive encoded, and the
// record is the same as one built with nobody told.
TEST_F(RescueReporter, BuildIsToldToTheEndAndWritesTheSameRecord)
{
    for (bool stripes : {false, true}) {
        SCOPED_TRACE(stripes ? "stripes" : "rows");
        Told told;
        const Bytes heard = build(*archive_, tmp_ / "heard.parity", stripes, recorder(&told));
        const Bytes silent = build(*archive_, tmp_ / "silent.parity", stripes, ProgressReporter{});
        EXPECT_EQ(heard, silent);
        ASSERT_EQ(told.passes.size(), 1u) << "a build announces no pass of its own";
        expect_fractions_to_the_end(told.passes[0]);
    }
}

struct EngineCase {
    const char* name;
    bool stripes;
    bool damaged;
    bool output;
    // The files of the passes, in order: 'a' the archive, 'r' the record;
    // in capitals, a pass that tells no bytes done (a record of stripes is
    // counted and repaired in one go).
    const char* passes;
    RecordRepairResult result;
};

// Verify and repair: each pass named with its file and length, told through
// to its end; the result and the repaired bytes as with nobody told.
TEST_F(RescueReporter, EngineTellsEveryPassToItsEnd)
{
    const Bytes original = read_bytes(*archive_);
    const EngineCase cases[] = {
        // An intact archive: its hash, then the record's frames.
        {"rows_intact", false, false, false, "ar", RECORD_REPAIR_WHOLE},
        {"stripes_intact", true, false, false, "aR", RECORD_REPAIR_WHOLE},
        // A damaged one: its hash, then the repair's pass over it (the copy
        // into the output runs beside the hash, untold).
        {"rows_damaged", false, true, false, "aa", RECORD_REPAIR_WHOLE},
        {"rows_repaired", false, true, true, "aa", RECORD_REPAIR_WHOLE},
        {"stripes_damaged", true, true, false, "aA", RECORD_REPAIR_WHOLE},
        {"stripes_repaired", true, true, true, "aA", RECORD_REPAIR_WHOLE},
    };
    for (const EngineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = tmp_ / "a.ulvr", record = tmp_ / "a.ulvr.parity";
        write_file(a, original);
        build(a, record, c.stripes, ProgressReporter{});
        Bytes archive = original;
        if (c.damaged)
            for (std::size_t at : {std::size_t{5000}, archive.size() / 2})
                std::fill_n(archive.begin() + static_cast<long>(at), 3000, 0);
        write_file(a, archive);

        auto run = [&](const ProgressReporter& progress, Bytes* repaired) {
            EngineRequest request;
            request.archive = a.c_str();
            request.record = record.c_str();
            request.progress = progress;
            PublishFile output;
            const std::string beside = tmp_ / "out.ulvr";
            if (c.output) {
                request.output_beside = beside.c_str();
                request.output = &output;
            }
            EngineReport report;
            const RecordRepairResult result = check_against_record(request, &report);
            if (c.output && output.fd() >= 0) {
                EXPECT_EQ(output.commit(), 0);
                *repaired = read_bytes(beside);
            }
            return result;
        };
        Told told;
        Bytes heard, silent;
        EXPECT_EQ(run(recorder(&told), &heard), c.result);
        EXPECT_EQ(run(ProgressReporter{}, &silent), c.result);
        EXPECT_EQ(heard, silent);
        if (c.output) {
            EXPECT_EQ(heard, original);
        }

        const std::string passes = c.passes;
        ASSERT_EQ(told.passes.size(), passes.size() + 1);
        EXPECT_TRUE(told.passes[0].fractions.empty() && told.passes[0].sets.empty());
        for (std::size_t i = 0; i < passes.size(); ++i) {
            const Told::Pass& pass = told.passes[i + 1];
            const bool on_archive = passes[i] == 'a' || passes[i] == 'A';
            EXPECT_EQ(pass.name, on_archive ? a : record);
            EXPECT_EQ(pass.total, on_archive ? archive.size() : read_bytes(record).size());
            if (passes[i] == 'A' || passes[i] == 'R') {
                EXPECT_TRUE(pass.fractions.empty() && pass.sets.empty());
            } else {
                expect_fractions_to_the_end(pass);
            }
        }
    }
}

// The walk tells where it stands and how far the entry being restored has
// been read: never past the file, and up to the end of an entry too large
// to be restored whole beside others (WHOLE_ENTRY_BYTES), which is read
// in turn and ends the archive.
TEST_F(RescueReporter, SalvageWalkIsToldToTheLastEntry)
{
    make_dir(tmp_ / "in");
    write_file(tmp_ / "in/large.bin", random_bytes((32 << 20) + 4096, 8));
    ASSERT_EQ(run_ulvar({"-c", "-0", "-y", "in", "large.ulvr"}, tmp_.path()).status, 0);
    Bytes archive = read_bytes(tmp_ / "large.ulvr");
    archive[40000] ^= 0x5a;  // repaired by the entry's own code
    const std::string damaged = tmp_ / "d.ulvr";
    write_file(damaged, archive);
    std::string problem;
    auto walk = [&](const ProgressReporter& progress, const std::string& out, std::string* report_text) {
        SalvageSource source;
        EXPECT_TRUE(open_salvage_source(damaged.c_str(), &source, &problem)) << problem;
        SalvageOutput output;
        EXPECT_TRUE(output_open(out.c_str(), &output, &problem)) << problem;
        std::FILE* report = std::tmpfile();
        WalkReporter reporter;
        reporter.report = salvage_reporter(report);
        reporter.progress = progress;
        SalvageTotals totals;
        EXPECT_EQ(salvage_walk(&source, &output, reporter, &totals, &problem), WalkOutcome::done) << problem;
        EXPECT_TRUE(output_commit(&output, &problem)) << problem;
        std::rewind(report);
        char block[4096];
        for (std::size_t got; (got = std::fread(block, 1, sizeof block, report)) > 0;)
            report_text->append(block, got);
        std::fclose(report);
        return totals.recovered;
    };
    Told told;
    std::string heard_report, silent_report;
    const uint64_t heard = walk(recorder(&told), tmp_ / "heard.ulvr", &heard_report);
    const uint64_t silent = walk(ProgressReporter{}, tmp_ / "silent.ulvr", &silent_report);
    EXPECT_EQ(heard, 2u) << heard_report;
    EXPECT_EQ(silent, 2u) << silent_report;
    EXPECT_EQ(heard_report, silent_report);
    EXPECT_EQ(read_bytes(tmp_ / "heard.ulvr"), read_bytes(tmp_ / "silent.ulvr"));

    ASSERT_EQ(told.passes.size(), 1u) << "the walk announces no pass: its verb does";
    const Told::Pass& told_walk = told.passes[0];
    ASSERT_FALSE(told_walk.sets.empty());
    EXPECT_EQ(told_walk.sets.front(), 16u) << "the walk starts after the archive header";
    uint64_t furthest = 0;
    for (const std::vector<uint64_t>* told_at : {&told_walk.sets, &told_walk.reaches})
        for (uint64_t at : *told_at) {
            EXPECT_LE(at, archive.size());
            furthest = std::max(furthest, at);
        }
    EXPECT_EQ(furthest, archive.size() - 2) << "up to the end marker";
}

}  // namespace
