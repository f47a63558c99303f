// A record of stripes over the long code and its archive, damaged as the
// input says, through verify and repair's whole decision: header and
// structure found, the change test, the hash, the erasure and the
// errors-and-erasures decoding of every stripe, the result.
//
// The archive and its records (a few geometries) are made once, as protect
// makes them, in memory. The input then picks a record and damages either
// file: flipped bytes, runs of zeros, bad bytes scattered over many
// sectors, bytes of its own written into the record (forged headers
// and frames), files cut short. Whatever the damage:
//   - "whole" means the output is the protected archive, byte for byte, and
//     "intact" that the archive as given was;
//   - "partial" leaves an output of the recorded length;
//   - no file error is reported (both files are in memory);
//   - with the record untouched and the archive at its length, every stripe
//     with no more lost sectors than its parity is restored: "whole";
//   - with the archive untouched and the record only damaged (not forged),
//     the result is "whole" (intact) or, when no header is left, unusable.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "fuzz_support.h"
#include "rescue/record/record_build.h"
#include "rescue/record/record_engine.h"
#include "rescue/record/record_format.h"
#include "rescue/record/record_structure.h"
#include "util/open_file.h"
#include "util/publish.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int ARCHIVE_SLOT = 1, RECORD_SLOT = 2;

struct Variant {
    Bytes record;
    RecordGeometry geometry;
};

struct Protected {
    Bytes archive;
    std::vector<Variant> variants;
};

Bytes file_bytes(int fd)
{
    Bytes bytes;
    uint8_t buffer[65536];
    for (uint64_t at = 0;;) {
        const int64_t got = read_up_to_at(fd, buffer, sizeof buffer, at);
        if (got < 0)
            std::abort();
        if (got == 0)
            return bytes;
        bytes.insert(bytes.end(), buffer, buffer + got);
        at += static_cast<uint64_t>(got);
    }
}

int open_or_die(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        std::abort();
    return fd;
}

const Protected& protected_archive()
{
    static const Protected made = [] {
        Protected p;
        p.archive = fuzz_archive(24);
        const std::string path = bytes_as_file(p.archive.data(), p.archive.size(), ARCHIVE_SLOT);
        ArchiveIndex index;
        uint64_t end_marker = 0;
        std::string problem;
        if (scan_archive(path.c_str(), &index, &end_marker, &problem) != 0)
            std::abort();
        const Fd archive(open_or_die(path));
        ArchiveStructure structure;
        if (!structure_of_archive(archive.get(), index, end_marker, &structure))
            std::abort();
        free_archive_index(&index);
        const Bytes section = encode_structure(structure);
        // Little parity (no room for errors), parity with the checksum
        // copies, and larger sectors.
        const std::pair<uint32_t, int> layouts[] = {{512, 8}, {512, 40}, {1024, 50}};
        for (auto [sector, percent] : layouts) {
            const RecordGeometry g = choose_geometry(p.archive.size(), sector, percent, section.size(), true);
            const Fd record(open_or_die(bytes_as_file(nullptr, 0, RECORD_SLOT)));
            RecordHeader header;
            BuildFailure failure;
            if (!build_record(archive.get(), g, record.get(), &header, &failure, section))
                std::abort();
            p.variants.push_back({file_bytes(record.get()), header.geometry});
        }
        return p;
    }();
    return made;
}

struct Damage {
    Bytes archive, record;
    bool record_damaged = false;
    bool record_forged = false;
    bool archive_cut = false;
};

void flip(Bytes* bytes, uint64_t at, uint8_t value)
{
    if (!bytes->empty())
        (*bytes)[at % bytes->size()] ^= static_cast<uint8_t>(value | 1);
}

void zero_run(Bytes* bytes, uint64_t at, uint64_t length)
{
    if (bytes->empty())
        return;
    at %= bytes->size();
    std::fill(bytes->begin() + static_cast<long>(at),
              bytes->begin() + static_cast<long>(std::min<uint64_t>(bytes->size(), at + length)), 0);
}

Damage damage(FuzzInput& input, const Protected& p, const Variant& v)
{
    Damage d{p.archive, v.record};
    const uint32_t sector = v.geometry.sector;
    const uint64_t sectors = v.geometry.data_sectors();
    const int ops = input.take_u8() % 24;
    for (int i = 0; i < ops; ++i) {
        const uint8_t kind = input.take_u8() % 8;
        const uint32_t at = input.take_u32();
        const uint16_t length = input.take_u16();
        const uint8_t value = input.take_u8();
        switch (kind) {
        case 0:
            flip(&d.archive, at, value);
            break;
        case 1:
            zero_run(&d.archive, at, length % 4096);
            break;
        case 2: {
            // One bad byte in each of many sectors (every step-th), at
            // places `stride` apart: more failing sectors than parity,
            // and few wrong symbols per column when the stride spreads them.
            const uint64_t step = 1 + (at >> 30), stride = 1 + 2 * value, place = (at >> 12) % sector;
            for (uint64_t s = 0; s < length % 128; ++s) {
                const uint64_t byte = ((at % sectors + s * step) % sectors) * sector + (place + s * stride) % sector;
                if (byte < d.archive.size())
                    d.archive[byte] ^= static_cast<uint8_t>(length >> 8 | 1);
            }
            break;
        }
        case 3:
            flip(&d.record, at, value);
            d.record_damaged = true;
            break;
        case 4:
            zero_run(&d.record, at, length % 4096);
            d.record_damaged = true;
            break;
        case 5:
            // The input's own bytes over the record.
            for (uint32_t b = 0; b < length % 64 && !d.record.empty(); ++b)
                d.record[(at + b) % d.record.size()] = input.take_u8();
            d.record_damaged = d.record_forged = true;
            break;
        case 6:
            d.archive.resize(at % (d.archive.size() + 1));
            d.archive_cut = true;
            break;
        default:
            d.record.resize(at % (d.record.size() + 1));
            d.record_damaged = true;
            break;
        }
    }
    return d;
}

// Whether every stripe lost no more sectors than its parity restores.
bool within_parity(const Bytes& archive, const Bytes& damaged, const RecordGeometry& g)
{
    std::vector<uint64_t> lost(g.rows, 0);
    for (uint64_t s = 0; s < g.data_sectors(); ++s) {
        const uint64_t from = s * g.sector, to = std::min<uint64_t>(archive.size(), from + g.sector);
        if (!std::equal(archive.begin() + static_cast<long>(from), archive.begin() + static_cast<long>(to),
                        damaged.begin() + static_cast<long>(from)))
            ++lost[s % g.rows];
    }
    return std::all_of(lost.begin(), lost.end(),
                       [&](uint64_t n) { return n <= static_cast<uint64_t>(g.parity_layers); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    silence_program_output();
    setenv("ULVAR_THREADS", "1", 0);
    const Protected& p = protected_archive();
    FuzzInput input{data, size};
    const Variant& v = p.variants[input.take_u8() % p.variants.size()];
    const Damage d = damage(input, p, v);

    const std::string archive = bytes_as_file(d.archive.data(), d.archive.size(), ARCHIVE_SLOT);
    const std::string record = bytes_as_file(d.record.data(), d.record.size(), RECORD_SLOT);
    const std::string beside = fuzz_work_directory() + "/repaired.ulvr";
    PublishFile output;
    EngineRequest request;
    request.archive = archive.c_str();
    request.record = record.c_str();
    request.output_beside = beside.c_str();
    request.output = &output;
    EngineReport report;
    const int result = check_against_record(request, &report);
    const RepairSummary& s = report.summary;

    if (result == RECORD_REPAIR_IO_ERROR)
        std::abort();
    if (result == RECORD_REPAIR_WHOLE || result == RECORD_REPAIR_PARTIAL) {
        const Bytes repaired = file_bytes(output.fd());
        if (repaired.size() != report.header.geometry.archive_length)
            std::abort();
        if (result == RECORD_REPAIR_WHOLE && repaired != p.archive)
            std::abort();  // "whole" while not the protected archive
        if (s.archive_intact && (result != RECORD_REPAIR_WHOLE || d.archive != p.archive))
            std::abort();
    }
    const bool archive_damaged = d.archive != p.archive;
    if (!d.record_damaged && !d.archive_cut && within_parity(p.archive, d.archive, v.geometry) &&
        result != RECORD_REPAIR_WHOLE)
        std::abort();  // damage within every stripe's parity left unrepaired
    if (!archive_damaged && d.record_damaged && !d.record_forged && result != RECORD_REPAIR_WHOLE &&
        result != RECORD_REPAIR_UNUSABLE)
        std::abort();
    return 0;
}
