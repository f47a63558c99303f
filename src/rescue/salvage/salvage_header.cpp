/*
 * Judges whether the bytes at an offset head an entry and how far that entry reaches.
 * check_header_bytes does the work: it reads the file's bytes into out->raw, parses those or the
 * caller's corrected copy, then measures path and stored data against the end of the file.
 * followed_by_entry_or_end uses it to test what comes after an entry, and tries corrections only
 * when the header as read fails.
 */
#include "rescue/salvage/salvage_header.h"

#include <cstring>

#include "rescue/salvage/salvage_header_fix.h"

HeaderCheck check_header_bytes(SalvageSource* source, uint64_t offset, const uint8_t* header,
                               FoundEntry* out)
{
    *out = FoundEntry{};
    out->offset = offset;
    if (bytes_at(*source, offset, ENTRY_HEADER_SIZE) < ENTRY_HEADER_SIZE) {
        // Fewer than 82 bytes left: only an end marker fits.
        uint8_t tail[2];
        if (bytes_at(*source, offset, 2) == 2 && read_source_cached(source, offset, tail, 2) &&
            tail[0] == 0 && tail[1] == 0)
            return HeaderCheck::end_marker;
        return HeaderCheck::invalid;
    }
    if (!read_source_cached(source, offset, out->raw, ENTRY_HEADER_SIZE))
        return HeaderCheck::invalid;
    const uint8_t* bytes = header != nullptr ? header : out->raw;

    const int parsed = parse_entry_header(bytes, &out->record, &out->path_length);
    if (parsed == 1)
        return HeaderCheck::end_marker;
    if (parsed != 0)
        return HeaderCheck::invalid;

    const uint64_t path_offset = offset + ENTRY_HEADER_SIZE;
    const uint64_t present = bytes_at(*source, path_offset, out->path_length);
    out->record.path.resize(present);
    if (!read_source_cached(source, path_offset, reinterpret_cast<uint8_t*>(out->record.path.data()),
                     present))
        return HeaderCheck::invalid;
    // No overflow: stored_size is compared with what is left, not added to.
    const uint64_t data_offset = path_offset + out->path_length;
    // data_offset lies past the end when the path itself is cut short, and the subtraction would
    // then wrap. In a file of 1000 bytes, a header at 800 with a path of 20 puts the data at 902
    // with 98 bytes left: stored_size 98 fits, 99 is truncated, and length is 200 for both.
    const uint64_t left = source->size >= data_offset ? source->size - data_offset : 0;
    const bool fits = present == out->path_length && out->record.stored_size <= left;
    out->length = fits ? ENTRY_HEADER_SIZE + uint64_t{out->path_length} + out->record.stored_size
                       : source->size - offset;
    // Truncation outranks an unsafe path, so the verdict on a path cut short does not hang on the
    // part that is present.
    if (!stored_path_is_safe(out->record.path))
        return fits ? HeaderCheck::unsafe_path : HeaderCheck::truncated;
    return fits ? HeaderCheck::entry : HeaderCheck::truncated;
}

HeaderCheck check_header_at(SalvageSource* source, uint64_t offset, FoundEntry* out)
{
    return check_header_bytes(source, offset, nullptr, out);
}

bool followed_by_entry_or_end(SalvageSource* source, uint64_t offset)
{
    FoundEntry next;
    const HeaderCheck check = check_header_at(source, offset, &next);
    if (check == HeaderCheck::entry)
        return true;
    if (check == HeaderCheck::end_marker && offset + 2 == source->size)
        return true;
    // raw is still all zeros here, as check_header_bytes returned before filling it, so it must
    // not be taken for a header.
    if (bytes_at(*source, offset, ENTRY_HEADER_SIZE) < ENTRY_HEADER_SIZE)
        return false;
    // Most bytes an entry's end can point at hold no correctable header:
    // the syndrome says so before any correction is worked out.
    const uint32_t syndrome = header_syndrome(next.raw);
    // With syndrome 0 the CRC-32 already matches: the header failed on something else, such as its
    // extent, and there is no flip to look for.
    if (syndrome == 0 || !syndrome_correctable(syndrome))
        return false;
    for (const HeaderBytes& fix : header_corrections(next.raw)) {
        FoundEntry corrected;
        if (check_header_bytes(source, offset, fix.data(), &corrected) == HeaderCheck::entry)
            return true;
    }
    return false;
}
