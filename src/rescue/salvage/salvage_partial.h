// What is left of a file entry salvage cannot restore whole: every byte
// range of its content that something proves, written into
// DIR/<stored path>.partial with the rest zero-filled, and the ranges that
// are not (the lost ones) given back for the report.
//
// Proof is what the archive's own checks give a piece on its own:
//  - compressed content: an lzip member that decodes with its trailer's
//    CRC-32, data size and member size holding, at a place among the
//    members that is certain. Every member but the last holds
//    lz_member_span(level) bytes of content, so a member's place is its
//    index; members are found front to back (past damage, at the next
//    "LZIP" that starts a sound member), and a member's index is certain
//    when no damage comes before it, or none after it (counting from the
//    back, by the number of members the content's size makes), or when the
//    two counts meet, each stretch of damage holding one member or more.
//  - stored content: a BCH codeword that decodes with at most half the
//    corrections its code can make (so that damage beyond the code is not
//    mistaken for a correction); within one that does not, and without
//    BCH, each Reed-Solomon block that decodes so proves its data bytes.
//    A piece read as all zeros proves nothing: zeros pass every one of
//    these codes, and a zeroed sector is the commonest damage.
// The blob is rebuilt window by window (blocks and codewords beyond repair
// keep their bytes as read, for the members after them) into a spool, so
// memory stays bounded whatever the entry's size. Nothing is written when
// nothing is proven; the file is published whole (util/publish.h), and a
// stored path is followed only through real directories below DIR.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rescue/salvage/salvage_header.h"
#include "rescue/salvage/salvage_source.h"

struct PartialFile {
    std::string path;                                    // DIR/<stored path>.partial
    std::vector<std::pair<uint64_t, uint64_t>> lost;     // first and last byte of each lost range
};

enum class PartialOutcome {
    written,
    nothing_proven,  // nothing written
    failed,          // *problem says why; a read error is left in source->error
};

// For an entry that passed check_header_* as a file entry of a safe path,
// whole (HeaderCheck::entry) or cut short by the end of the file
// (HeaderCheck::truncated: what is there is rebuilt, the rest is lost).
PartialOutcome write_partial(SalvageSource* source, const FoundEntry& entry, const std::string& dir,
                             PartialFile* out, std::string* problem);
