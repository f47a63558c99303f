// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/entry_codec.h"

// Reads fixed-size values off the front of the fuzz input; past the end it
// yields zeros, so every input is usable.
struct FuzzInput {
    const uint8_t* data;
    std::size_t size;

    uint8_t take_u8()
    {
        if (size == 0)
            return 0;
        uint8_t value = *data++;
        --size;
        return value;
    }
    uint16_t take_u16() { return static_cast<uint16_t>(take_u8() | (take_u8() << 8)); }
    uint32_t take_u32() { return take_u16() | (static_cast<uint32_t>(take_u16()) << 16); }
};

// Quietens the program's own diagnostics (which are expected on hostile
// input) without touching file descriptor 2, where the sanitizers report.
void silence_program_output();

// An in-memory file holding the bytes, reachable by path (for APIs that open
// an archive by name). Each slot is one file, whose path stays valid until
// the next call for that slot.
constexpr int FUZZ_FILE_SLOTS = 4;
std::string bytes_as_file(const uint8_t* data, std::size_t size, int slot = 0);

// A directory of the process's own under /tmp, made on first use, for
// outputs that are published by name.
const std::string& fuzz_work_directory();

// "the quick brown fox ..." repeated to `length` bytes.
std::vector<uint8_t> fuzz_text(std::size_t length);
// An entry's content encoded as the writer does (exits on failure).
EncodedEntry fuzz_encode(const std::vector<uint8_t>& content, int level, int rs_level, int bch_t);
// An archive of a directory and file_count files of text (file i holds
// 100 + 300 i bytes, every other one stored uncompressed), as the writer
// makes it.
std::vector<uint8_t> fuzz_archive(int file_count);
