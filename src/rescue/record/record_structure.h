// What a recovery record keeps of the protected archive's structure, and how
// a changed archive is told from a damaged one by it.
//
// SECTION (stored in the record as record_format.h says; little-endian):
//    0  8  magic "ULVR-MAP"
//    8 16  the archive header as protected
//   24  8  offset of the end marker
//   32  8  entry count E
//   40 12E every entry in file order: offset of its header (8), the
//          header's own CRC-32 (of its bytes 0..77) (4)
//
// CHANGE. Damage leaves a protected entry header either as it was or failing
// its own CRC-32; it does not turn it into another header that checks out,
// nor put one where the end marker stood (a chance of 2^-32 each). Both are
// what `ulvar -a` does: an append writes its first entry over the end
// marker, and a rebuild (a replace) writes, at the first entry it drops,
// another entry. So the first protected place that holds a sound header
// other than the protected one is where the archive was changed on purpose;
// everything before it is the protected archive, save damage.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "archive/archive_index.h"
#include "rescue/record/record_locate.h"

struct ProtectedEntry {
    uint64_t offset = 0;
    uint32_t crc = 0;  // the header's own CRC-32
};

struct ArchiveStructure {
    uint8_t archive_header[16] = {};
    uint64_t end_marker = 0;
    std::vector<ProtectedEntry> entries;
};

std::vector<uint8_t> encode_structure(const ArchiveStructure& structure);
// Checks the magic, the length against the count, and that the offsets
// increase and lie inside an archive of archive_length bytes.
bool decode_structure(std::span<const uint8_t> bytes, uint64_t archive_length, ArchiveStructure* structure);

// The structure of a whole archive whose scan gave index and end marker.
// false with errno on a read error (EIO for an archive that changed under
// the scan).
bool structure_of_archive(int fd, const ArchiveIndex& index, uint64_t end_marker, ArchiveStructure* structure);

struct ChangeFinding {
    bool changed = false;
    uint64_t changed_from = 0;  // the first changed place: an entry's offset, or the end marker's
    bool appended = false;      // the change is at the end marker
    // Some protected entry header before the change checks out as it was
    // (or there are none): the archive is the protected one, changed. A
    // change at the first entry with nothing before it is no such evidence
    // on its own: a record of another archive looks the same.
    bool confirmed = false;
    // Damage seen before the change (only filled in when changed).
    bool archive_header_damaged = false;
    std::vector<uint64_t> damaged_headers;  // protected offsets whose header does not check out
    uint64_t damaged_sectors = 0;  // of the sectors wholly before the change (damage_before_change)
    uint64_t judged_sectors = 0;
};

// Compares the archive (file_length bytes at fd) with the protected
// structure. false with errno on a read error.
bool find_change(int fd, uint64_t file_length, const ArchiveStructure& structure, ChangeFinding* finding);

// Reads the structure section of a version-2 record, each slot from the
// first copy whose frame checks out; *damaged_slots counts the slots of
// both copies that do not. *found is false when some slot checks out in
// neither copy, or the section does not check out. false with errno on a
// read error.
bool read_structure(int fd, const LocatedRecord& located, ArchiveStructure* structure, bool* found,
                    uint64_t* damaged_slots);

// The archive sectors wholly before changed_from whose CRC-32 differs from
// the one the record holds (sector 0 taken with the protected archive
// header, whose entry count an append changes); *judged counts the sectors
// whose checksum frame checked out. false with errno on a read error.
bool damage_before_change(int archive_fd, uint64_t archive_length, int record_fd, const LocatedRecord& located,
                          const ArchiveStructure& structure, uint64_t changed_from, uint64_t* damaged,
                          uint64_t* judged);
