// ulvar -d and -t end to end: round trips through ulvar -c, damage repaired
// and reported by each layer, damage beyond repair, truncation, overwrite
// policies, selectors and date filters. Output, errors and status are
// compared exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_walk.h"
#include "bch/bch_catalogue.h"
#include "extract_fixture.h"
#include "rs/rs.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Sets access and modification time to the same whole second. The ASSERT in a void helper like
// this ends the helper alone: the failure is recorded, but the calling test or constructor runs
// on.
void set_mtime(const std::string& path, int64_t seconds)
{
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// Every path below root, relative to it, directories with a trailing '/'.
std::vector<std::string> tree_listing(const std::string& root)
{
    std::vector<std::string> names;
    // A missing root counts as an empty tree, so cases that must write nothing can compare with an
    // empty list whether or not the output directory exists.
    if (!path_exists(root))
        return names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = fs::relative(it->path(), root).string();
        names.push_back(it->is_directory() ? name + "/" : name);
    }
    // Directory iteration has no fixed order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// One tree to archive: files (content, mode) and directories, by stored path.
struct TreeLayout {
    // Keyed by stored path; the mode holds the setuid, setgid and sticky bits along with the rwx
    // bits.
    std::map<std::string, std::pair<std::vector<uint8_t>, mode_t>> files;
    std::vector<std::string> dirs;  // with trailing '/'

    // The -d / -t lines for the whole tree, in the archive's (sorted) order.
    std::string listing() const
    {
        std::vector<std::string> paths(dirs);
        for (const auto& [path, file] : files)
            paths.push_back(path);
        // Strings compare as unsigned bytes here, so names starting with UTF-8 bytes such as 0xc3
        // come after the ASCII ones. A directory sorts before its contents because its path is a
        // prefix of theirs.
        std::sort(paths.begin(), paths.end());
        std::string out;
        // A directory's path already ends in '/' and the line adds another, so "tree/" is expected
        // as "  tree// (dir)". The doubled slash in the expected texts further down has the same
        // origin.
        for (const auto& path : paths)
            out += path.back() == '/' ? "  " + path + "/ (dir)\n" : "  " + path + " OK\n";
        return out;
    }
};

void build_tree(const std::string& base, const TreeLayout& layout)
{
    for (const auto& dir : layout.dirs)
        make_dir(base + "/" + dir);
    for (const auto& [path, file] : layout.files) {
        write_file(base + "/" + path, file.first);
        // The mode is set after the content is written: chmod is not subject to the umask, and a
        // write can clear setuid and setgid bits, so setting them earlier could lose them.
        ASSERT_EQ(chmod((base + "/" + path).c_str(), file.second), 0) << path;
    }
}

// Checks content and permission bits of the files but just the existence of directories. A missing
// file ends the helper at its ASSERT, leaving the files after it unchecked. Extra files are not
// noticed here; callers compare tree_listing for that.
void expect_tree_restored(const std::string& out_base, const TreeLayout& layout)
{
    for (const auto& dir : layout.dirs)
        EXPECT_TRUE(is_directory(out_base + "/" + dir)) << dir;
    for (const auto& [path, file] : layout.files) {
        SCOPED_TRACE(path);
        std::string restored = out_base + "/" + path;
        ASSERT_TRUE(path_exists(restored));
        // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of bytes, as
        // EXPECT_EQ on two vectors would.
        EXPECT_TRUE(read_bytes(restored) == file.first);
        EXPECT_EQ(permission_bits(restored), file.second);
    }
}

TreeLayout sample_tree()
{
    TreeLayout layout;
    // The literal is split before "de/" because d and e are hex digits: written in one piece, the
    // escape \xb8 would swallow them.
    layout.dirs = {"tree/", "tree/empty dir/", "tree/nested/", "tree/nested/deeper/",
                 "tree/nested/deeper/deepest/", "tree/\xc3\xbcnic\xc3\xb8" "de/"};
    auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    std::string repeated;
    for (int i = 0; i < 2000; ++i)
        repeated += "line " + std::to_string(i) + " of a compressible text\n";
    // The entries cover the edges of the format's input: no content at all, blanks and UTF-8 in
    // names, a long repetitive text beside random bytes, and the three special mode bits singly
    // and, in 07755, together.
    layout.files["tree/empty"] = {{}, 0644};
    layout.files["tree/name with spaces.txt"] = {text("spaces are kept\n"), 0640};
    layout.files["tree/\xc3\xbcnic\xc3\xb8" "de/\xe2\x9c\x93 ok.txt"] = {text("utf-8 name\n"), 0600};
    layout.files["tree/nested/text.txt"] = {text(repeated), 0644};
    layout.files["tree/nested/random.bin"] = {random_bytes(20000, 7), 0755};
    layout.files["tree/nested/deeper/setuid"] = {text("#!/bin/sh\n"), 04755};
    layout.files["tree/nested/deeper/setgid"] = {text("g"), 02711};
    layout.files["tree/nested/deeper/sticky"] = {text("s"), 01644};
    layout.files["tree/nested/deeper/deepest/all"] = {random_bytes(300, 9), 07755};
    return layout;
}

// ulvar -c in cwd; the run must succeed.
void create_archive_in(const std::string& cwd, const std::vector<std::string>& args)
{
    std::vector<std::string> full = {"-c"};
    full.insert(full.end(), args.begin(), args.end());
    RunResult result = run_ulvar(full, cwd);
    // Creation must also be silent on stderr. A failure here ends this helper alone, so the caller
    // goes on without a usable archive and tends to report further failures.
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.err, "");
}

// Directory t in cwd holding the files (name below t, content), archived
// there as arc.ulvr.
void archive_t_in(const std::string& cwd, const std::vector<std::pair<std::string, std::string>>& files)
{
    // The source directory t stays beside the archive; tests extract into out so that the two
    // don't collide.
    make_dir(cwd + "/t");
    for (const auto& [name, content] : files)
        write_file(cwd + "/t/" + name, content);
    create_archive_in(cwd, {"t", "arc.ulvr"});
}

TEST(ExtractEndToEnd, RoundTripsAtSeveralSettings)
{
    // Each inner list is appended after the input and archive names, so it reaches the command
    // line as trailing options.
    const std::vector<std::vector<std::string>> settings = {
        {},                          // level 6, BCH t = 8, RS level 2
        {"-0", "-r", "0", "-e", "0"},
        {"-9", "-r4", "-e7"},
        {"-1", "-r1", "-e1"},
        {"-3", "-r3", "poly=1"},      // 15 data bytes per codeword: many codewords
        {"-r0", "poly=11"},
    };
    const TreeLayout layout = sample_tree();
    for (const auto& options : settings) {
        SCOPED_TRACE(testing::PrintToString(options));
        // A fresh directory for each setting; an out left from the round before would turn the
        // extraction into an overwrite question.
        TempDir dir;
        build_tree(dir.path(), layout);
        std::vector<std::string> args = {"tree", "arc.ulvr"};
        args.insert(args.end(), options.begin(), options.end());
        create_archive_in(dir.path(), args);

        RunResult extracted = run_ulvar({"-d", "arc.ulvr", "out"}, dir.path());
        EXPECT_EQ(extracted, (RunResult{0, layout.listing(), ""}));
        expect_tree_restored(dir / "out", layout);
        // Nothing but the tree itself was written.
        std::vector<std::string> source;
        // rfind with position 0 is a prefix test. It keeps the source tree and drops arc.ulvr as
        // well as the extracted copy, whose names start with "out/tree/".
        for (const auto& name : tree_listing(dir.path()))
            if (name.rfind("tree/", 0) == 0)
                source.push_back(name);
        EXPECT_EQ(tree_listing(dir / "out"), source);

        // -t decodes the same entries and writes nothing.
        fs::remove_all(dir / "out");
        // The snapshot has to follow the removal of out and precede the -t run, so that anything
        // the run creates shows up as a difference.
        std::vector<std::string> before = tree_listing(dir.path());
        RunResult tested = run_ulvar({"-t", "arc.ulvr"}, dir.path());
        EXPECT_EQ(tested, (RunResult{0, layout.listing(), ""}));
        EXPECT_EQ(tree_listing(dir.path()), before);
    }
}

// A file over several codewords of the m = 22 code the automatic choice falls
// back to (524265 data bytes each at t = 8).
TEST(ExtractEndToEnd, LargeFileOverSeveralFallbackCodewords)
{
    TempDir dir;
    // Random bytes don't shrink, so 1200000 of them fill two codewords of 524265 bytes and leave
    // 151470 for a third, shorter one.
    const std::vector<uint8_t> content = random_bytes(1200000, 11);
    write_file(dir / "big.bin", content);
    create_archive_in(dir.path(), {"big.bin", "arc.ulvr"});
    // Guards the premise of the test: if the automatic choice picked another code, the round trip
    // could pass without touching the one meant here.
    EXPECT_EQ(find_entry(walk_intact_archive(dir / "arc.ulvr"), "big.bin").record.bch_poly_id, 80);
    RunResult result = run_ulvar({"-d", "arc.ulvr", "out"}, dir.path());
    EXPECT_EQ(result, (RunResult{0, "  big.bin OK\n", ""}));
    EXPECT_TRUE(read_bytes(dir / "out/big.bin") == content);
}

// ---- damage -------------------------------------------------------------

// XORs `per_block` bytes, spread over each Reed-Solomon block of the entry's
// stored data (parity included), and returns how many bytes changed.
int damage_rs_blocks(std::vector<uint8_t>& archive, const WalkedEntry& entry, int per_block)
{
    uint64_t offset = entry.data_offset;
    uint64_t left = entry.record.stored_size;
    int changed = 0;
    while (left > 0) {
        // The last block may be shorter than the others; the spacing below is worked out from its
        // real length.
        uint64_t block = std::min<uint64_t>(left, RS_BLOCK_SIZE);
        for (int j = 0; j < per_block; ++j) {
            // Spreads the positions evenly: with a block of 255 bytes and per_block 4 they are 0,
            // 63, 127 and 191. They stay distinct as long as per_block is no larger than the
            // block. Beyond that a second XOR would restore a byte while the count still grew, and
            // the expected note would be wrong.
            archive[offset + static_cast<uint64_t>(j) * block / per_block] ^= 0xA5;
            ++changed;
        }
        offset += block;
        left -= block;
    }
    return changed;
}

// Flips `per_codeword` distinct bits in the data bytes of every BCH codeword of
// a payload; returns the number flipped.
int flip_bch_bits(uint8_t* payload, uint64_t blob_size, const BchPoly* poly, int per_codeword)
{
    const uint64_t k = bch_data_bytes(poly);
    const uint64_t pb = bch_parity_bytes(poly);
    uint64_t offset = 0;
    uint64_t left = blob_size;
    int flipped = 0;
    for (int codeword = 0; left > 0; ++codeword) {
        // The last codeword carries whatever data is left, but its parity has full length, which
        // is why the offset moves on by d + pb while left drops by d alone.
        uint64_t d = std::min(k, left);
        for (int j = 0; j < per_codeword; ++j) {
            // With d = 117 and 8 flips the bytes are 0, 14, 29, 43, 58, 73, 87 and 102, and the
            // bit index moves on with j and with the codeword. In a short last codeword
            // neighbouring flips can share a byte, but they then hit different bits: d = 5 gives
            // bytes 0, 0, 1, 1, 2, 3, 3, 4 with eight different bit numbers. So no flip undoes
            // another and the count stays true.
            payload[offset + static_cast<uint64_t>(j) * d / per_codeword] ^=
                static_cast<uint8_t>(1u << ((j + codeword) % 8));
            ++flipped;
        }
        offset += d + pb;
        left -= d;
    }
    return flipped;
}

// An archive of one directory with three files, held in memory so that a test can damage the
// middle one, d/b, while d/a and d/c on either side show whether the damage stays contained. The
// steps are: change bytes in archive, call save(), then run ulvar; until save() the file on disk
// is untouched.
struct DamageFixture {
    TempDir dir;
    std::vector<uint8_t> first = random_bytes(3000, 21);
    std::vector<uint8_t> target = random_bytes(5000, 22);
    std::vector<uint8_t> last = random_bytes(700, 23);
    std::vector<uint8_t> archive;
    WalkedArchive entries;

    explicit DamageFixture(const std::vector<std::string>& options)
    {
        make_dir(dir / "d");
        write_file(dir / "d/a", first);
        write_file(dir / "d/b", target);
        write_file(dir / "d/c", last);
        std::vector<std::string> args = {"d", "arc.ulvr"};
        args.insert(args.end(), options.begin(), options.end());
        create_archive_in(dir.path(), args);
        archive = read_bytes(dir / "arc.ulvr");
        // Walked while the archive is still intact. The offsets and records stay valid afterwards
        // as long as tests change bytes in place and don't insert or remove any.
        entries = walk_intact_archive(dir / "arc.ulvr");
    }
    // Returns a reference into entries, so it lives as long as the fixture does.
    const WalkedEntry& b() const { return find_entry(entries, "d/b"); }
    void save() { write_file(dir / "arc.ulvr", archive); }
    // Meaningful after a -d run into out; a -t run leaves nothing to read.
    void expect_others_extracted()
    {
        EXPECT_TRUE(read_bytes(dir / "out/d/a") == first);
        EXPECT_TRUE(read_bytes(dir / "out/d/c") == last);
    }
};

TEST(ExtractEndToEnd, ReedSolomonRepairsHalfItsParityInEveryBlock)
{
    // Level n has 8n parity bytes per block, which repair 4n wrong bytes at unknown positions.
    // Level 1 is thus hit with 4 bytes a block and level 4 with 16, the most each can take.
    for (int rs_level = 1; rs_level <= 4; ++rs_level) {
        SCOPED_TRACE(rs_level);
        DamageFixture f({"-r" + std::to_string(rs_level)});
        // The damage is sized from the requested level, so the entry must really carry that level.
        ASSERT_EQ(f.b().record.rs_level, rs_level);
        int changed = damage_rs_blocks(f.archive, f.b(), 4 * rs_level);
        f.save();
        std::string note = " (RS corrected " + std::to_string(changed) + " symbols)";
        std::string lines = "  d// (dir)\n  d/a OK\n  d/b OK" + note + "\n  d/c OK\n";

        // -t comes first because it writes nothing: the -d run after it starts without an out
        // directory and must print the very same lines.
        RunResult tested = run_ulvar({"-t", "arc.ulvr"}, f.dir.path());
        EXPECT_EQ(tested, (RunResult{0, lines, ""}));

        RunResult extracted = run_ulvar({"-d", "arc.ulvr", "out"}, f.dir.path());
        EXPECT_EQ(extracted, (RunResult{0, lines, ""}));
        EXPECT_TRUE(read_bytes(f.dir / "out/d/b") == f.target);
        f.expect_others_extracted();
    }
}

TEST(ExtractEndToEnd, BchRepairsScatteredBitsWithoutReedSolomon)
{
    // poly=11 is m = 10, t = 8: 117 data bytes per codeword, 43 codewords here.
    for (const char* poly : {"poly=11", "poly=1"}) {
        SCOPED_TRACE(poly);
        DamageFixture f({"-r0", poly});
        const EntryRecord& record = f.b().record;
        const BchPoly* code = bch_poly_by_id(record.bch_poly_id);
        ASSERT_NE(code, nullptr);
        // Without Reed-Solomon the stored data is the BCH payload itself, so the codewords can be
        // reached directly from data_offset. With a level above 0, parity would lie between them.
        ASSERT_EQ(record.rs_level, 0);
        // Flips as many bits as the code can repair in each codeword. For poly=11 that is 43
        // codewords times 8, so the note must report 344 bits. blob_size is passed because
        // flip_bch_bits counts data bytes and adds the parity itself.
        int flipped = flip_bch_bits(f.archive.data() + f.b().data_offset, record.blob_size, code,
                                    code->t);
        f.save();
        std::string lines = "  d// (dir)\n  d/a OK\n  d/b OK (BCH corrected " +
                            std::to_string(flipped) + " bits)\n  d/c OK\n";
        RunResult extracted = run_ulvar({"-d", "arc.ulvr", "out"}, f.dir.path());
        EXPECT_EQ(extracted, (RunResult{0, lines, ""}));
        EXPECT_TRUE(read_bytes(f.dir / "out/d/b") == f.target);
        f.expect_others_extracted();
    }
}

// Bit errors that were already in the payload when Reed-Solomon parity was
// computed survive the outer layer, which repairs its own byte errors on top.
TEST(ExtractEndToEnd, BothLayersRepairAndTheNoteSaysSo)
{
    DamageFixture f({"-r2", "poly=11"});
    const WalkedEntry& entry = f.b();
    // Must match the -r2 above, that is 8 parity bytes per level; another level in the options
    // needs another value here.
    const int parity = 16;
    const BchPoly* code = bch_poly_by_id(entry.record.bch_poly_id);
    ASSERT_NE(code, nullptr);

    // Take the payload out of the stored blocks, damage it, and re-encode.
    std::vector<uint8_t> payload;
    uint64_t offset = entry.data_offset;
    for (uint64_t left = entry.record.stored_size; left > 0;) {
        // Each block is data followed by its parity, so dropping the last 16 bytes of a 255-byte
        // block leaves 239 bytes of payload. The shorter last block gives up 16 bytes too.
        uint64_t block = std::min<uint64_t>(left, RS_BLOCK_SIZE);
        payload.insert(payload.end(), f.archive.begin() + static_cast<long>(offset),
                       f.archive.begin() + static_cast<long>(offset + block - parity));
        offset += block;
        left -= block;
    }
    // Five bits per codeword stay below the 8 that this code repairs. The flips must come before
    // rs_encode: made afterwards, they would be byte errors to the outer layer, which would repair
    // them and leave nothing for BCH to report.
    int flipped = flip_bch_bits(payload.data(), entry.record.blob_size, code, 5);
    std::vector<uint8_t> stored(entry.record.stored_size);
    // The new blocks must take exactly the old space, or the copy below would not fit the entry
    // and the header's stored size would no longer hold.
    ASSERT_EQ(rs_encode(payload.data(), payload.size(), parity, stored.data()), stored.size());
    std::copy(stored.begin(), stored.end(), f.archive.begin() + static_cast<long>(entry.data_offset));
    // Three bytes per block, within the 8 that 16 parity bytes repair. This comes last, on top of
    // the fresh parity, so the outer layer sees these errors alone.
    int changed = damage_rs_blocks(f.archive, entry, 3);
    f.save();

    RunResult tested = run_ulvar({"-t", "arc.ulvr", "d/b"}, f.dir.path());
    EXPECT_EQ(tested, (RunResult{0,
                                 "  d/b OK (RS corrected " + std::to_string(changed) +
                                     " symbols, BCH corrected " + std::to_string(flipped) + " bits)\n",
                                 ""}));
}

// The bad bytes lie at 255, 295, 335, 375 and 415 from the start of the data, all inside the
// second 255-byte block. Spread over two blocks they could be within the limit of 4 and be
// repaired.
TEST(ExtractEndToEnd, DamageBeyondReedSolomonLosesOnlyThatEntry)
{
    DamageFixture f({"-r1"});
    // One block with 5 bad bytes: more than 8 parity bytes can repair.
    for (int j = 0; j < 5; ++j)
        f.archive[f.b().data_offset + 255 + 40 * j] ^= 0x3C;
    f.save();
    RunResult extracted = run_ulvar({"-d", "arc.ulvr", "out"}, f.dir.path());
    EXPECT_EQ(extracted, (RunResult{3, "  d// (dir)\n  d/a OK\n  d/c OK\n",
                                    "ulvar: d/b: corrupt or unrecoverable data\n"}));
    // The failed entry must not leave a partial file behind.
    EXPECT_FALSE(path_exists(f.dir / "out/d/b"));
    f.expect_others_extracted();
}

TEST(ExtractEndToEnd, DamageBeyondBchLosesOnlyThatEntry)
{
    DamageFixture f({"-r0", "poly=11"});
    const BchPoly* code = bch_poly_by_id(f.b().record.bch_poly_id);
    ASSERT_NE(code, nullptr);
    // 24 bad bits in every codeword: three times what t = 8 repairs.
    uint8_t* payload = f.archive.data() + f.b().data_offset;
    // The flips land in 24 different bytes of a 117-byte codeword, and also in the shorter last
    // one, so no codeword falls back within reach of the code.
    flip_bch_bits(payload, f.b().record.blob_size, code, 24);
    f.save();
    RunResult tested = run_ulvar({"-t", "arc.ulvr"}, f.dir.path());
    EXPECT_EQ(tested.status, 3);
    EXPECT_EQ(tested.out, "  d// (dir)\n  d/a OK\n  d/c OK\n");
    // The codec may name a CRC-16 mismatch first, if a codeword decoded to
    // something wrong; the verdict line always follows.
    const std::string verdict = "ulvar: d/b: corrupt or unrecoverable data\n";
    // Has to hold before the subtraction below: with a shorter text the unsigned difference would
    // wrap and substr would throw.
    ASSERT_GE(tested.err.size(), verdict.size());
    EXPECT_EQ(tested.err.substr(tested.err.size() - verdict.size()), verdict);
    std::string first = tested.err.substr(0, tested.err.size() - verdict.size());
    if (!first.empty()) {
        // The two checksums depend on what the decoder made of the damage, so they can't be
        // written down here; each '#' stands for one lowercase hex digit and the other characters
        // must match exactly.
        const std::string shape = "ulvar: entry CRC16 mismatch (stored ####, computed ####): data corrupt\n";
        // Equal length makes it valid to index first with the positions of shape in the loop.
        ASSERT_EQ(first.size(), shape.size()) << first;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            if (shape[i] == '#')
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(first[i])) && !std::isupper(static_cast<unsigned char>(first[i]))) << first;
            else
                EXPECT_EQ(first[i], shape[i]) << first;
        }
    }
}

// A failed write alone ends with status 2, as OccupiedOutputPathFailsThatFileOnly shows. Together
// with a corrupt entry the result must be 3, although the write failure comes later in the run.
TEST(ExtractEndToEnd, CorruptEntryAndFailedWriteEndWithThree)
{
    // The loop below changes bytes 0, 3, 6, 9 and 12 of the data, five in the first block where
    // level 1 repairs four.
    DamageFixture f({"-r1"});
    for (int j = 0; j < 5; ++j)
        f.archive[f.b().data_offset + 3 * j] ^= 0xFF;
    f.save();
    // The -y in the run below keeps the existing path from raising a question, so the error comes
    // from the write itself.
    make_dir(f.dir / "out/d/c");  // occupies the path of the last file
    RunResult extracted = run_ulvar({"-d", "-y", "arc.ulvr", "out"}, f.dir.path());
    EXPECT_EQ(extracted.status, 3);
    EXPECT_EQ(extracted.out, "  d// (dir)\n  d/a OK\n");
    EXPECT_EQ(extracted.err,
              "ulvar: d/b: corrupt or unrecoverable data\n"
              "ulvar: cannot write out/d/c: Is a directory\n");
}

// Each cut hits the end of the archive, so d/a and d/b must come out whole before the run stops
// with 3. The messages differ by what is missing: a complete header whose data runs past the end
// of the file, or a header that can't be read in full.
TEST(ExtractEndToEnd, TruncatedArchivesStopWithThree)
{
    DamageFixture f({});
    const WalkedEntry& c = find_entry(f.entries, "d/c");
    struct Case {
        const char* name;
        uint64_t keep;  // bytes of the archive kept
        bool last_extracted;
        const char* err;
    };
    // data_offset - 20 reaches back over the 3-byte path "d/c" and 17 bytes into the header before
    // it. In the last case all the files are complete, yet the missing marker alone still makes
    // the status 3.
    const Case cases[] = {
        {"inside the last data", c.data_offset + c.record.stored_size - 1, false,
         "ulvar: entry d/c claims more data than the file holds\n"},
        {"right after the last path", c.data_offset, false,
         "ulvar: entry d/c claims more data than the file holds\n"},
        {"inside the last header", c.data_offset - 20, false,
         "ulvar: truncated or corrupt entry header\n"},
        {"without the end marker", f.archive.size() - 2, true,
         "ulvar: truncated or corrupt entry header\n"},
    };
    // Inside the loop c is the case and hides the walked entry of the same name used to build the
    // table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(f.dir / "cut.ulvr",
                   std::vector<uint8_t>(f.archive.begin(), f.archive.begin() + static_cast<long>(c.keep)));
        // Files from the case before would raise overwrite questions, and an old d/c would spoil
        // the check that it was not written.
        fs::remove_all(f.dir / "out");
        RunResult extracted = run_ulvar({"-d", "cut.ulvr", "out"}, f.dir.path());
        EXPECT_EQ(extracted, (RunResult{3,
                                        c.last_extracted ? "  d// (dir)\n  d/a OK\n  d/b OK\n  d/c OK\n"
                                                         : "  d// (dir)\n  d/a OK\n  d/b OK\n",
                                        c.err}));
        EXPECT_TRUE(read_bytes(f.dir / "out/d/b") == f.target);
        EXPECT_EQ(path_exists(f.dir / "out/d/c"), c.last_extracted);
    }
}

// A zeroed sector over an entry header reads as an EndMarker; the entries
// before it are tested or extracted as usual, then the run ends with the
// scan's message and 3, since whatever followed is lost.
TEST(ExtractEndToEnd, EndMarkerBeforeTheEndOfTheFileIsDamage)
{
    DamageFixture f({});
    const WalkedEntry& a = find_entry(f.entries, "d/a");
    std::vector<uint8_t> zeroed = f.archive;
    // Overwrites the header of d/a in place, so the size of the file and the bytes of d/b and d/c
    // stay as they were; they are lost because they now lie behind what reads as the end.
    std::fill(zeroed.begin() + static_cast<long>(a.offset),
              zeroed.begin() + static_cast<long>(a.offset) + ENTRY_HEADER_SIZE, 0);
    std::vector<uint8_t> trailing = f.archive;
    trailing.push_back('x');
    struct Case {
        const char* name;
        // Points at zeroed or trailing above, which therefore have to outlive the table.
        const std::vector<uint8_t>* bytes;
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> written;
    };
    const std::string all = "  d// (dir)\n  d/a OK\n  d/b OK\n  d/c OK\n";
    // The selector case names an entry whose bytes are still in the file but behind the false
    // marker. It gets the usual "no entries match" line, but with status 3, where an intact
    // archive gives 0.
    const Case cases[] = {
        {"zeroed header, test", &zeroed, {"-t", "arc.ulvr"}, "  d// (dir)\n", {}},
        {"zeroed header, extract", &zeroed, {"-d", "arc.ulvr", "out"}, "  d// (dir)\n", {"d/"}},
        {"zeroed header, selector", &zeroed, {"-t", "arc.ulvr", "d/c"},
         "no entries match the given selector(s)\n", {}},
        {"trailing byte, test", &trailing, {"-t", "arc.ulvr"}, all, {}},
        {"trailing byte, extract", &trailing, {"-d", "arc.ulvr", "out"}, all,
         {"d/", "d/a", "d/b", "d/c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(f.dir / "arc.ulvr", *c.bytes);
        fs::remove_all(f.dir / "out");
        RunResult result = run_ulvar(c.args, f.dir.path());
        EXPECT_EQ(result,
                  (RunResult{3, c.out, "ulvar: arc.ulvr has trailing bytes after the end marker\n"}));
        EXPECT_EQ(tree_listing(f.dir / "out"), c.written);
    }
    // Reads what the last case extracted, so that case has to stay an extraction of the complete
    // tree; with a -t case at the end, out would be gone.
    EXPECT_TRUE(read_bytes(f.dir / "out/d/b") == f.target);
}

// A compressed entry that holds more content than its header's size: a
// size mismatch, as for a stored entry, found without any search for a
// correction (the blob checks out), and the next entry still decoded.
TEST(ExtractEndToEnd, ContentLongerThanItsSizeIsASizeMismatch)
{
    TempDir dir;
    std::string text;
    for (int i = 0; i < 500; ++i)
        text += "line " + std::to_string(i) + " compresses well\n";
    std::vector<RawEntry> entries;
    // The third value is bch_t and becomes part of the name, so the entries are longer8, with BCH
    // parity, and longer0, without.
    for (const EncodeSettings& settings : {EncodeSettings{6, 2, 8, nullptr}, EncodeSettings{6, 0, 0, nullptr}}) {
        RawEntry longer = raw_file_entry("longer" + std::to_string(settings.bch_t), bytes_of(text), settings);
        // If the encoder had kept the text uncompressed, this would repeat the stored case below
        // instead of testing decompression.
        EXPECT_NE(longer.level, 0);
        // Changed after encoding, so the blob and its checks stay consistent and the claimed size
        // alone is false, at half the real one.
        longer.orig_size = text.size() / 2;
        entries.push_back(longer);
    }
    RawEntry stored = raw_file_entry("stored", bytes_of("seven b"));
    // The content is 7 bytes long and the header now claims 3.
    stored.orig_size = 3;
    entries.push_back(stored);
    entries.push_back(raw_file_entry("next", bytes_of("next")));
    write_file(dir / "arc.ulvr", raw_archive_bytes(entries));
    // -t runs first and writes nothing, so the listing after the loop shows the work of the -d
    // run: the one entry with a true size.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-t", "arc.ulvr"}, {"-d", "arc.ulvr", "out"}}) {
        SCOPED_TRACE(args[0]);
        RunResult result = run_ulvar(args, dir.path());
        EXPECT_EQ(result, (RunResult{3, "  next OK\n",
                                     "ulvar: longer8: size mismatch after decode\n"
                                     "ulvar: longer0: size mismatch after decode\n"
                                     "ulvar: stored: size mismatch after decode\n"}));
    }
    EXPECT_EQ(tree_listing(dir / "out"), std::vector<std::string>{"next"});
}

// ---- overwrite policies and the destination ------------------------------

struct PolicyCase {
    const char* name;
    std::vector<std::string> options;
    std::string stdin_text;
    // Decides both the expected line, "OK" or "skipped", and which content out/f must hold
    // afterwards.
    bool overwritten;
    std::string err;
    // Cases that leave this out expect success: declining an overwrite or skipping with -n is not
    // a failure, whereas a question left without an answer is.
    int status = 0;
};

TEST(ExtractEndToEnd, OverwritePolicies)
{
    // The question goes to stderr and ends without a line feed, which is why the no-answer message
    // in the table starts with one.
    const std::string prompt = "ulvar: out/f exists. Overwrite? [y/N] ";
    // An empty option list asks, just as --ask does. The answer counts by its first letter in
    // either case, so "Yes please" overwrites.
    const PolicyCase cases[] = {
        {"force", {"-y"}, "", true, ""},
        {"no clobber", {"-n"}, "", false, "ulvar: out/f exists, skipping (--no-clobber)\n"},
        {"ask, yes", {}, "y\n", true, prompt},
        {"ask, Yes", {"--ask"}, "Yes please\n", true, prompt},
        {"ask, no", {}, "n\n", false, prompt},
        {"ask, answer without a line feed", {}, "y", true, prompt},
        {"ask, empty input", {}, "", false,
         prompt + "\nulvar: no answer, out/f kept (use -y to overwrite)\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "f", "new content");
        create_archive_in(dir.path(), {"f", "arc.ulvr"});
        make_dir(dir / "out");
        // Without a file already in place no policy would come into play.
        write_file(dir / "out/f", "old");
        std::vector<std::string> args = {"-d", "arc.ulvr", "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult result = run_ulvar(args, dir.path(), c.stdin_text);
        EXPECT_EQ(result, (RunResult{c.status, c.overwritten ? "  f OK\n" : "  f skipped\n", c.err}));
        EXPECT_EQ(read_file(dir / "out/f"), c.overwritten ? "new content" : "old");
    }
}

// Each question takes one whole answer line, however long: the rest of a
// long "no" must not answer the next question.
TEST(ExtractEndToEnd, LongAnswerLineAnswersOneQuestion)
{
    TempDir dir;
    archive_t_in(dir.path(), {{"f", "new f"}, {"g", "new g"}});
    make_dir(dir / "out/t");
    write_file(dir / "out/t/f", "old f");
    write_file(dir / "out/t/g", "old g");
    // Both files are declined in each round, so the old ones are still there and the same
    // directory serves all the lengths.
    for (std::size_t length : {std::size_t{10}, std::size_t{63}, std::size_t{64}, std::size_t{5000}}) {
        SCOPED_TRACE(length);
        // The filler is all 'y' on purpose: with length 63 the first line is "n" and 63 y's, and
        // if any of them were taken as the next answer, t/g would be overwritten. The second
        // question must get the separate "n" line instead.
        const std::string answers = "n" + std::string(length, 'y') + "\nn\n";
        RunResult result = run_ulvar({"-d", "arc.ulvr", "out"}, dir.path(), answers);
        EXPECT_EQ(result, (RunResult{0, "  t// (dir)\n  t/f skipped\n  t/g skipped\n",
                                     "ulvar: out/t/f exists. Overwrite? [y/N] "
                                     "ulvar: out/t/g exists. Overwrite? [y/N] "}));
        EXPECT_EQ(read_file(dir / "out/t/f"), "old f");
        EXPECT_EQ(read_file(dir / "out/t/g"), "old g");
    }
}

// Input that ends after the first answer: that answer decides its file, and
// every later question is left unanswered, each file kept and said so; the
// run is status 2, and an entry decoded after it is still extracted.
TEST(ExtractEndToEnd, InputEndingMidwayKeepsTheRestAndFails)
{
    TempDir dir;
    // h has no counterpart in out, so it raises no question and shows that the run goes on after
    // the unanswered one.
    archive_t_in(dir.path(), {{"f", "new f"}, {"g", "new g"}, {"h", "new h"}});
    make_dir(dir / "out/t");
    write_file(dir / "out/t/f", "old f");
    write_file(dir / "out/t/g", "old g");
    RunResult result = run_ulvar({"-d", "arc.ulvr", "out"}, dir.path(), "y\n");
    EXPECT_EQ(result, (RunResult{2, "  t// (dir)\n  t/f OK\n  t/g skipped\n  t/h OK\n",
                                 "ulvar: out/t/f exists. Overwrite? [y/N] "
                                 "ulvar: out/t/g exists. Overwrite? [y/N] \n"
                                 "ulvar: no answer, out/t/g kept (use -y to overwrite)\n"}));
    EXPECT_EQ(read_file(dir / "out/t/f"), "new f");
    EXPECT_EQ(read_file(dir / "out/t/g"), "old g");
    EXPECT_EQ(read_file(dir / "out/t/h"), "new h");
}

TEST(ExtractEndToEnd, MissingDestinationIsCreated)
{
    // Three levels of the destination are missing, not just the last one.
    TempDir dir;
    make_dir(dir / "t/sub");
    write_file(dir / "t/sub/f", "x");
    create_archive_in(dir.path(), {"t", "arc.ulvr"});
    RunResult result = run_ulvar({"-d", "arc.ulvr", "new/deeper/out"}, dir.path());
    EXPECT_EQ(result, (RunResult{0, "  t// (dir)\n  t/sub// (dir)\n  t/sub/f OK\n", ""}));
    EXPECT_EQ(read_file(dir / "new/deeper/out/t/sub/f"), "x");
}

// Each directory of a file waiting for its rename holds a descriptor: a
// tree of more one-file directories than the common limit of 1024 open
// files must still come back whole, with every line.
TEST(ExtractEndToEnd, ManyDirectoriesFitTheUsualOpenFileLimit)
{
    TempDir dir;
    std::string expected;
    for (int i = 0; i < 1500; ++i) {
        char name[16];
        // The zero padding makes the names sort in numeric order, so expected, built in loop
        // order, matches the sorted order of the archive.
        std::snprintf(name, sizeof name, "d%04d", i);
        make_dir(dir / ("t/" + std::string(name)));
        // Each file holds the name of its own directory, so content that ended up in the wrong
        // place would be noticed.
        write_file(dir / ("t/" + std::string(name) + "/f"), name);
        expected += std::string("  t/") + name + "// (dir)\n  t/" + name + "/f OK\n";
    }
    create_archive_in(dir.path(), {"-0", "t", "arc.ulvr"});
    RunResult result = run_ulvar_with_open_file_limit({"-d", "arc.ulvr", "out"}, 1024, dir.path());
    EXPECT_EQ(result, (RunResult{0, "  t// (dir)\n" + expected, ""}));
    // Steps of 149 sample eleven directories, from d0000 to d1490.
    for (int i = 0; i < 1500; i += 149) {
        char name[16];
        std::snprintf(name, sizeof name, "d%04d", i);
        EXPECT_EQ(read_file(dir / ("out/t/" + std::string(name) + "/f")), name);
    }
    // One for t/ itself, then a directory and a file for each of the 1500, which makes 3001.
    EXPECT_EQ(tree_listing(dir / "out").size(), 1 + 2 * 1500u);
}

TEST(ExtractEndToEnd, DefaultAndEmptyDestinationAreTheCurrentDirectory)
{
    // An empty destination argument must act like a missing one. The run starts in here, beside
    // the archive's directory level, so a file written anywhere but the current directory would
    // not be found at here/f.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", "../arc.ulvr"}, {"-d", "../arc.ulvr", ""}}) {
        TempDir dir;
        write_file(dir / "f", "x");
        create_archive_in(dir.path(), {"f", "arc.ulvr"});
        make_dir(dir / "here");
        RunResult result = run_ulvar(args, dir / "here");
        EXPECT_EQ(result, (RunResult{0, "  f OK\n", ""}));
        EXPECT_EQ(read_file(dir / "here/f"), "x");
    }
}

// The path of t/b is taken by a directory that isn't empty. It must survive with its content, and
// the entries before and after it must still be extracted.
TEST(ExtractEndToEnd, OccupiedOutputPathFailsThatFileOnly)
{
    TempDir dir;
    archive_t_in(dir.path(), {{"a", "a"}, {"b", "b"}, {"c", "c"}});
    make_dir(dir / "out/t/b/inside");
    RunResult result = run_ulvar({"-d", "-y", "arc.ulvr", "out"}, dir.path());
    EXPECT_EQ(result, (RunResult{2, "  t// (dir)\n  t/a OK\n  t/c OK\n",
                                 "ulvar: cannot write out/t/b: Is a directory\n"}));
    EXPECT_EQ(read_file(dir / "out/t/a"), "a");
    EXPECT_EQ(read_file(dir / "out/t/c"), "c");
    EXPECT_TRUE(is_directory(dir / "out/t/b/inside"));
}

// Opening a FIFO for writing blocks until a reader comes, and none does here. A non-blocking open
// fails at once with ENXIO instead, whose text is the "No such device or address" expected below.
TEST(ExtractEndToEnd, FifoAtTheOutputPathFailsInsteadOfBlocking)
{
    TempDir dir;
    archive_t_in(dir.path(), {{"a", "a"}, {"b", "b"}});
    make_dir(dir / "out/t");
    ASSERT_EQ(mkfifo((dir / "out/t/a").c_str(), 0644), 0);
    RunResult result = run_ulvar({"-d", "-y", "arc.ulvr", "out"}, dir.path());
    EXPECT_EQ(result, (RunResult{2, "  t// (dir)\n  t/b OK\n",
                                 "ulvar: cannot write out/t/a: No such device or address\n"}));
    EXPECT_EQ(read_file(dir / "out/t/b"), "b");
}

TEST(ExtractEndToEnd, RefusedPathStopsBeforeAnythingIsCreated)
{
    TempDir dir;
    // The run happens one level down, so a file that climbed out of the destination would still
    // lie inside dir and show up in the final listing.
    make_dir(dir / "work");
    write_file(dir / "work/arc.ulvr",
               raw_archive_bytes({raw_file_entry("../escaped", bytes_of("evil")),
                                  raw_file_entry("fine", bytes_of("ok"))}));
    RunResult result = run_ulvar({"-d", "arc.ulvr", "out"}, dir / "work");
    // The valid second entry is not extracted either, and out itself is not created.
    EXPECT_EQ(result, (RunResult{3, "", "ulvar: truncated or corrupt entry header\n"}));
    EXPECT_EQ(tree_listing(dir.path()), (std::vector<std::string>{"work/", "work/arc.ulvr"}));
}

// ---- selectors and dates -------------------------------------------------

struct FilterFixture {
    TempDir dir;
    FilterFixture()
    {
        make_dir(dir / "t/old");
        make_dir(dir / "t/new");
        write_file(dir / "t/old/a", "old a");
        write_file(dir / "t/new/b", "new b");
        write_file(dir / "t/top", "top");
        set_mtime(dir / "t/old/a", 1262304000);  // 2010-01-01
        set_mtime(dir / "t/new/b", 1718000000);  // 2024-06-10
        set_mtime(dir / "t/top", 1718000000);
        // Directory times are set after all the files exist, because creating an entry updates the
        // time of the directory that holds it.
        set_mtime(dir / "t/old", 1262304000);
        set_mtime(dir / "t/new", 1718000000);
        // 1500000000 is 2017-07-14T02:40:00 UTC, the exact bound used in the date cases; t passing
        // -datestart with that very second shows that the bound is inclusive.
        set_mtime(dir / "t", 1500000000);  // 2017
        create_archive_in(dir.path(), {"t", "arc.ulvr"});
    }
};

TEST(ExtractEndToEnd, SelectorsAndDatesChooseTheEntries)
{
    FilterFixture f;
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> written;  // below out/, for -d
    };
    // Lines follow the archive's order, not that of the selectors: "t/top t/old/" still prints
    // t/old first. A selector names a whole path component, so "t/ol" does not match t/old. An end
    // date without a time covers its whole day, which lets t, changed at 02:40, pass -dateend
    // 2017-07-14. An empty selection is no error: the message goes to stdout and the status is 0.
    const Case cases[] = {
        {{"-d", "arc.ulvr", "out", "t/new"}, "  t/new// (dir)\n  t/new/b OK\n", {"t/", "t/new/", "t/new/b"}},
        {{"-d", "arc.ulvr", "out", "t/top", "t/old/"}, "  t/old// (dir)\n  t/old/a OK\n  t/top OK\n",
         {"t/", "t/old/", "t/old/a", "t/top"}},
        {{"-d", "arc.ulvr", "out", "-year", "2024"}, "  t/new// (dir)\n  t/new/b OK\n  t/top OK\n",
         {"t/", "t/new/", "t/new/b", "t/top"}},
        {{"-d", "arc.ulvr", "out", "t/old", "-dateend", "2010-01-01"}, "  t/old// (dir)\n  t/old/a OK\n",
         {"t/", "t/old/", "t/old/a"}},
        {{"-t", "arc.ulvr", "t/old/a"}, "  t/old/a OK\n", {}},
        {{"-t", "arc.ulvr", "-datestart", "2017-07-14T02:40:00"}, "  t// (dir)\n  t/new// (dir)\n  t/new/b OK\n  t/top OK\n", {}},
        {{"-t", "arc.ulvr", "-datestart", "2017-07-14T02:40:00", "-dateend", "2017-07-14"}, "  t// (dir)\n", {}},
        {{"-d", "arc.ulvr", "out", "nothing"}, "no entries match the given selector(s)\n", {}},
        {{"-t", "arc.ulvr", "t", "-year", "1999"}, "no entries match the given selector(s) and date filter(s)\n", {}},
        {{"-d", "arc.ulvr", "out", "-datestart", "2030-01-01"}, "no entries match the given date filter(s)\n", {}},
        {{"-t", "arc.ulvr", "t/ol"}, "no entries match the given selector(s)\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        fs::remove_all(f.dir / "out");
        RunResult result = run_ulvar(c.args, f.dir.path());
        EXPECT_EQ(result, (RunResult{0, c.out, ""}));
        // With selectors, the parents of a selected entry are created for it,
        // and nothing else.
        EXPECT_EQ(tree_listing(f.dir / "out"), c.written);
    }
}

// One flipped bit in the first entry's header keeps the run from reaching t/top. The selector
// message alone would mean status 0; the damage must still be reported and raise it to 3.
TEST(ExtractEndToEnd, CorruptFirstHeaderWithSelectors)
{
    FilterFixture f;
    std::vector<uint8_t> bytes = read_bytes(f.dir / "arc.ulvr");
    bytes[ARCHIVE_HEADER_SIZE + 10] ^= 0x40;
    write_file(f.dir / "arc.ulvr", bytes);
    RunResult result = run_ulvar({"-t", "arc.ulvr", "t/top"}, f.dir.path());
    EXPECT_EQ(result, (RunResult{3, "no entries match the given selector(s)\n",
                                 "ulvar: truncated or corrupt entry header\n"}));
}

// An archive without entries is not an empty selection: no "no entries match" line may appear, and
// -d must leave the current directory as it was.
TEST(ExtractEndToEnd, EmptyArchivePrintsNothing)
{
    TempDir dir;
    write_file(dir / "none.ulvr", raw_archive_bytes({}));
    for (const char* mode : {"-d", "-t"}) {
        RunResult result = run_ulvar({mode, "none.ulvr"}, dir.path());
        EXPECT_EQ(result, (RunResult{0, "", ""}));
        EXPECT_EQ(tree_listing(dir.path()), std::vector<std::string>{"none.ulvr"});
    }
}

}  // namespace
