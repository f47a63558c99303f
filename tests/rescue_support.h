// Helpers for the tests of ulvar-rescue: running the built program (also
// under a file-size limit), a protected archive made by the built ulvar, and
// the kinds of damage storage does to files.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

inline RunResult run_rescue(const std::vector<std::string>& args, const std::string& cwd = "")
{
    std::vector<std::string> argv{ULVAR_RESCUE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program_capture(argv, cwd);
}

// Runs the program with the file-size limit (RLIMIT_FSIZE) at max_bytes and
// SIGXFSZ ignored, so that a write past the limit fails with EFBIG.
inline RunResult run_rescue_with_file_limit(const std::vector<std::string>& args, uint64_t max_bytes,
                                            const std::string& cwd = "")
{
    // The shell's ulimit -f counts 512-byte blocks.
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "trap '' XFSZ; ulimit -f " + std::to_string(max_bytes / 512) + "; exec \"$@\"",
                                  "sh", ULVAR_RESCUE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program_capture(argv, cwd);
}

inline std::string environment_run(const std::string& assignment, const std::vector<std::string>& args,
                                   RunResult* result, const std::string& cwd = "")
{
    std::vector<std::string> argv{"/usr/bin/env", assignment, ULVAR_RESCUE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    *result = run_program_capture(argv, cwd);
    return result->out;
}

using Bytes = std::vector<uint8_t>;

// Whether text is `before`, the six letters or digits mkstemp fills in, then
// `after` (std::regex warns under the sanitizer build).
inline bool matches_temp_name(const std::string& text, const std::string& before, const std::string& after)
{
    if (text.size() != before.size() + 6 + after.size() || text.compare(0, before.size(), before) != 0 ||
        text.compare(before.size() + 6, after.size(), after) != 0)
        return false;
    return std::all_of(text.begin() + static_cast<long>(before.size()),
                       text.begin() + static_cast<long>(before.size() + 6), [](char c) {
                           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                       });
}

// Whether text is "<program> N.N.N\n", each N one or more digits.
inline bool is_version_line(const std::string& text, const std::string& program)
{
    const std::string prefix = program + " ";
    if (text.size() <= prefix.size() + 1 || text.compare(0, prefix.size(), prefix) != 0 || text.back() != '\n')
        return false;
    const std::string version = text.substr(prefix.size(), text.size() - prefix.size() - 1) + ".";
    int numbers = 0;
    for (std::size_t at = 0; at < version.size(); ++numbers) {
        const std::size_t dot = version.find('.', at);
        if (dot == at || version.find_first_not_of("0123456789", at) != dot)
            return false;
        at = dot + 1;
    }
    return numbers == 3;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> entries_of(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A little-endian field of `bytes` bytes at `at`.
inline uint64_t le_field(const Bytes& b, std::size_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | b[at + i];
    return v;
}

// An archive of `entries` files of pseudo-random sizes (incompressible
// content, so the archive is about `bytes` long), made by the built ulvar
// (with `level`, such as "-0", when given).
inline std::string make_archive(const TempDir& dir, const std::string& name, int entries, std::size_t bytes,
                                uint64_t seed, const std::string& level = "")
{
    const std::string tree = dir / (name + "-files");
    make_dir(tree);
    std::mt19937_64 rng(seed);
    for (int i = 0; i < entries; ++i) {
        const std::size_t size = bytes / entries / 2 + rng() % (bytes / entries + 1);
        write_file(tree + "/file" + std::to_string(i) + ".bin", random_bytes(size, seed * 1000 + i));
    }
    const std::string archive = dir / (name + ".ulvr");
    RunResult made = level.empty() ? run_ulvar({"-c", tree, archive}) : run_ulvar({level, "-c", tree, archive});
    EXPECT_EQ(made.status, 0) << made.err;
    return archive;
}

// Sectors of the original that the damaged copy does not hold intact.
inline std::size_t differing_units(const Bytes& original, const Bytes& damaged, std::size_t unit)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < original.size(); at += unit) {
        const std::size_t end = std::min(original.size(), at + unit);
        if (damaged.size() < end || !std::equal(original.begin() + at, original.begin() + end, damaged.begin() + at))
            ++count;
    }
    return count;
}

// verify's line for the damaged copy of an archive protected with sectors
// of `sector` bytes.
inline std::string damage_line(const std::string& archive, const Bytes& original, const Bytes& damaged,
                        std::size_t sector = 4096)
{
    std::string line = archive + ": damaged: " + std::to_string(differing_units(original, damaged, sector)) +
                       " of " + std::to_string((original.size() + sector - 1) / sector) + " sectors of " +
                       std::to_string(sector) + " bytes";
    if (damaged.size() < original.size())
        line += ", " + std::to_string(original.size() - damaged.size()) + " bytes missing at the end";
    if (damaged.size() > original.size())
        line += ", " + std::to_string(damaged.size() - original.size()) + " bytes too many at the end";
    return line + "\n";
}

// ---- Damage, each with its own seeded generator ----

inline void flip_bits(Bytes& d, double rate, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const uint64_t count = static_cast<uint64_t>(static_cast<double>(d.size()) * 8 * rate);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t bit = rng() % (d.size() * 8);
        d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
}

inline void random_bytes_at_rate(Bytes& d, double rate, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const uint64_t count = static_cast<uint64_t>(static_cast<double>(d.size()) * rate);
    for (uint64_t i = 0; i < count; ++i)
        d[rng() % d.size()] = static_cast<uint8_t>(rng());
}

// count runs of `length` zero bytes, each starting at a 512-byte boundary.
inline void zero_runs(Bytes& d, int count, std::size_t length, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    for (int i = 0; i < count; ++i) {
        const std::size_t at = (rng() % ((d.size() - length) / 512)) * 512;
        std::fill(d.begin() + at, d.begin() + at + length, 0);
    }
}

// Zeroes `count(units)` of the whole `unit`-byte units of d, drawn at random
// (seeded) among the `units` there are.
template <typename Count>
inline void zero_random_units(Bytes& d, std::size_t unit, uint64_t seed, Count count_of)
{
    std::mt19937_64 rng(seed);
    std::vector<std::size_t> units(d.size() / unit);
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = i;
    std::shuffle(units.begin(), units.end(), rng);
    const std::size_t count = count_of(units.size());
    for (std::size_t i = 0; i < count; ++i)
        std::fill_n(d.begin() + static_cast<long>(units[i] * unit), unit, 0);
}

inline void zero_fraction_of_sectors(Bytes& d, double fraction, uint64_t seed)
{
    zero_random_units(d, 512, seed, [fraction](std::size_t units) {
        return static_cast<std::size_t>(static_cast<double>(units) * fraction);
    });
}

inline void burst(Bytes& d, std::size_t length, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const std::size_t at = rng() % (d.size() - length);
    for (std::size_t i = 0; i < length; ++i)
        d[at + i] = static_cast<uint8_t>(rng());
}

inline void zero_stretch(Bytes& d, double fraction, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const std::size_t length = static_cast<std::size_t>(static_cast<double>(d.size()) * fraction);
    const std::size_t at = rng() % (d.size() - length);
    std::fill(d.begin() + at, d.begin() + at + length, 0);
}

inline void cut_tail(Bytes& d, double fraction)
{
    d.resize(d.size() - static_cast<std::size_t>(static_cast<double>(d.size()) * fraction));
}

// Flips one bit in every entry header of a ULVR archive (its 82-byte
// headers found by walking the format: 16-byte archive header, then header,
// path and stored data of each entry).
inline int flip_bit_in_every_entry_header(Bytes& d, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<std::size_t> headers;
    std::size_t at = 16;
    while (at + 82 <= d.size()) {
        // A zero path length is the end marker's place.
        const uint64_t path_length = le_field(d, at + 0, 2);
        if (path_length == 0)
            break;
        headers.push_back(at);
        const uint64_t stored = le_field(d, at + 14, 8);
        at += 82 + path_length + stored;
    }
    for (std::size_t h : headers) {
        const uint64_t bit = rng() % (82 * 8);
        d[h + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    return static_cast<int>(headers.size());
}
