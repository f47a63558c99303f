// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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
// an archive by name). The path stays valid until the next call.
std::string bytes_as_file(const uint8_t* data, std::size_t size);
