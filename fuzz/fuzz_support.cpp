/*
 * Keeps the state that fuzz runs in one process share, and builds sample content and archives with
 * the project's own encoder. The redirected streams, the in-memory files and the work directory
 * hang on function-local statics: each is set up on first use and reused for later inputs. Sample
 * data flows from fuzz_text through fuzz_encode into fuzz_archive, which writes header, entries
 * and end marker in that order.
 */
#include "fuzz_support.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "archive/entry_coding.h"
#include "archive/format.h"
#include "codec/sha256.h"

void silence_program_output()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    std::FILE* null_stream = std::fopen("/dev/null", "w");
    if (null_stream == nullptr)
        std::abort();
    stdout = null_stream;
    stderr = null_stream;
}

std::string bytes_as_file(const uint8_t* data, std::size_t size, int slot)
{
    // -1 marks a slot with no file yet. Each slot needs its own initialiser: an omitted one would
    // be 0, which passes for an open descriptor.
    static int fds[FUZZ_FILE_SLOTS] = {-1, -1, -1, -1};
    if (slot < 0 || slot >= FUZZ_FILE_SLOTS)
        std::abort();
    int& fd = fds[slot];
    if (fd < 0) {
        fd = memfd_create("ulvar-fuzz", 0);
        if (fd < 0)
            std::abort();
    }
    // Truncating first drops the tail of a longer earlier input, which pwrite alone would leave
    // behind.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
}

const std::string& fuzz_work_directory()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/ulvar-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            std::abort();
        return std::string(pattern);
    }();
    return path;
}

std::vector<uint8_t> fuzz_text(std::size_t length)
{
    static const char words[] = "the quick brown fox jumps over the lazy dog ";
    std::vector<uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(words[i % (sizeof words - 1)]);
    return bytes;
}

EncodedEntry fuzz_encode(const std::vector<uint8_t>& content, int level, int rs_level, int bch_t)
{
    EncodeSettings settings;
    settings.level = level;
    settings.rs_level = rs_level;
    settings.bch_t = bch_t;
    EncodedEntry encoded;
    if (encode_entry(content.data(), content.size(), settings, &encoded) != 0)
        std::exit(1);
    return encoded;
}

std::vector<uint8_t> fuzz_archive(int file_count)
{
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    write_archive_header(stream, static_cast<uint32_t>(file_count + 1));
    EntryRecord dir;
    dir.path = "d/";
    dir.flags = ENTRY_FLAG_DIR;
    dir.level = 6;
    dir.mode = 0755;
    dir.crc16 = 0xFFFF;
    sha256_compute(nullptr, 0, dir.sha256);
    write_entry_header(stream, dir);
    for (int i = 0; i < file_count; ++i) {
        std::vector<uint8_t> content = fuzz_text(100 + 300 * static_cast<std::size_t>(i));
        // File 0 gets level 6, RS level 0, t 8; file 1 gets 0, 1, 0; file 2 gets 6, 2, 8. The
        // pattern repeats every six files.
        EncodedEntry encoded = fuzz_encode(content, i % 2 ? 0 : 6, i % 3, i % 2 ? 0 : 8);
        EntryRecord file;
        file.path = "d/f" + std::to_string(i) + ".txt";
        set_coding_fields(&file, encoded, i % 3);
        file.mode = 0644;
        file.mtime = 1714998600 + i;
        write_entry_header(stream, file);
        std::fwrite(encoded.stored.get(), 1, encoded.stored_size, stream);
    }
    write_end_marker(stream);
    // Closing brings buffer and size up to date, so it must come before the copy.
    std::fclose(stream);
    std::vector<uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}
