// The recovery record: a side file that lets an archive be rebuilt after
// damage to the archive, to the record, or to both.
//
// GEOMETRY. The archive (N bytes) is read as sectors of S bytes (a power of
// two, 512..65536); the last sector is completed with zeros, which are never
// stored. Its D = ceil(N / S) sectors are cut into k contiguous LAYERS of R =
// ceil(D / k) sectors each (sectors past D are zero and never stored either):
// data sector (l, r), layer l, row r, is archive bytes [(l R + r) S, +S).
// Each ROW r is one group of n = k + c + m sectors of equal size:
//
//   positions 0 .. k-1        data sector (l, r) of every layer l
//   positions k .. k+c-1      checksum sectors: the CRC-32 (little-endian) of
//                             every data sector of the row, 4 bytes each, data
//                             sector l at byte 4 l of the c sectors taken as one
//                             area (c = ceil(4 k / S)); the rest is zero
//   positions k+c .. n-1      m parity sectors
//
// and every byte position j of a row is one codeword of the Reed-Solomon code
// of rs_erasures.h: length n <= 255, m parity symbols, symbol i = byte j of
// the row's sector i. One lost sector thus costs one symbol in each of its
// row's codewords, and a contiguous loss of up to m R sectors (m layers) is
// within reach of every row. The checksums mark lost or damaged sectors as
// erasures where that helps; being codeword symbols, they are themselves
// repaired with the row.
//
// RECORD FILE. A sequence of SLOTS of F = 32 + S bytes: a 32-byte frame
// header, then S payload bytes. The record holds T = (c + m) R sector frames
// and three header copies, in slot order:
//
//   slot 0                 header copy 0
//   slots 1 .. h           frames 0 .. h-1            (h = T / 2)
//   slot h+1               header copy 1
//   slots h+2 .. T+1       frames h .. T-1
//   slot T+2               header copy 2
//   slots T+3 .. T+2+2u    (version 2, 3) two copies of the structure section,
//                          u slots each, one after the other
//
// Frame f holds record sector (q, r) with q = f / R, r = f % R: record layer
// q < c is checksum sector q of row r, record layer c + p is parity sector p
// of row r. Record layers are contiguous in the file, so a contiguous loss
// in the record costs whole layers, an erasure in every row, not whole rows.
//
// Frame header (little-endian):
//    0  4  magic "ULRF"
//    4  8  record id
//   12  8  slot number
//   20  4  payload length S
//   24  4  CRC-32 of the payload
//   28  4  CRC-32 of bytes 0..27
// Every slot names itself, so a record that lost or gained bytes is found
// again slot by slot; slots with a damaged header are placed by their
// neighbours when the gap between them fits exactly.
//
// Header (the payload of the header slots, zero-filled to S bytes):
//    0  8  magic "ULVR-REC"
//    8  2  version: 1; 2 for a record that keeps the archive's structure;
//          3 for one of stripes over the long code (laid out as 2)
//   10  2  reserved, 0
//   12  4  sector size S
//   16  8  archive length N (>= 1)
//   24  2  k       26  2  c       28  2  m
//   30  2  rows per hash leaf (max(1, 65536 / S))
//   32  8  rows R
//   40 32  archive hash
//   72  8  record id: the first 8 bytes (little-endian) of SHA-256 of bytes
//          0..39, so frames can carry it before the archive hash is known
//   80  4  version 1: CRC-32 of bytes 0..79 (the header ends here)
// version 2 and 3 go on:
//   80  8  structure section length L (40 + 12 E, E <= N / 83 entries)
//   88  4  CRC-32 of the structure section
//   92  4  CRC-32 of bytes 0..91
// A header is taken when its CRC and id check out and every field agrees
// with the others (S, c, R and the leaf rows follow from N, S and k); when
// no copy checks out, a byte-wise majority of the three is tried.
//
// ARCHIVE HASH. A tree of SHA-256 so that it is computed on all cores: leaf
// (g, l) is SHA-256 of the archive bytes of layer l in rows [g L, (g+1) L)
// (L rows per leaf, clipped to the archive's N bytes; possibly empty); the
// hash is SHA-256 of "ulvar-rescue tree 1", N (8 bytes), S (4), k (2), L (2),
// then every leaf digest, g major, l minor.
//
// VERSION 3: STRIPES OVER ONE LONG CODE. The same file, header, frames,
// slots, hash and structure section as version 2, with rows read as
// STRIPES: stripe r holds the data sectors (l, r), archive sector d in
// stripe d mod R, and its code is the GF(2^16) erasure code of
// rs/rs16_erasures.h over whole sectors as pieces (k + c data pieces: the k
// data sectors, then the c checksum sectors; m parity pieces), so any m
// lost sectors of a stripe come back, wherever they are. R is the least
// count of stripes whose code fits the code's 65536 elements, so random
// losses are spread over few, long codewords and are repaired up to about
// the share. The record layers are
//   0 .. c-1          checksum sectors (codeword pieces k .. k+c-1)
//   c .. c+m-1        parity sectors
//   c+m .. 2c+m-1     when m >= 8 c: a second copy of the checksum sectors,
//                     outside the code, at the record's far end: a lost
//                     checksum frame costs no erasure of the sectors it
//                     covers while its copy reads
// (T = (2c + m) R frames, or (c + m) R without the copy). A sector is erased
// when its CRC-32 (or its frame's) fails, or it is missing; the data sectors
// of a checksum sector lost in both copies are erased with it when the
// parity allows. A stripe with more failing sectors than parity is first
// decoded for errors and erasures per 2-byte column (rs/rs16_errors.h).
// Every restored sector is checked against its CRC-32.
//
// STRUCTURE SECTION (version 2 and 3; its bytes are laid out in
// record_structure.h). The entry headers of the protected archive and where
// it ended, so that an archive changed on purpose since protect (an append,
// a rebuild of the same length) is told from a damaged one by its content.
// Its L bytes are cut into u = ceil(L / S) slot payloads (the last
// zero-filled), stored twice; each slot is a frame like the others, and the
// section as a whole checks against the CRC-32 in the header.
#pragma once

#include <cstdint>
#include <string>

constexpr int RECORD_FRAME_HEADER = 32;
// The bytes read for a header: version 2's (version 1's are the first 84).
constexpr int RECORD_HEADER_SIZE = 96;
constexpr int RECORD_HEADER_SIZE_V1 = 84;
constexpr uint32_t RECORD_MIN_SECTOR = 512;
constexpr uint32_t RECORD_MAX_SECTOR = 65536;
constexpr uint16_t RECORD_VERSION = 2;  // rows of short codes, with the structure section
constexpr uint16_t RECORD_VERSION_1 = 1;  // the first kind, read and rewritten as it is
constexpr uint16_t RECORD_VERSION_STRIPES = 3;  // what protect writes
// Whether a record of this version keeps the structure section.
inline bool version_has_structure(uint16_t version)
{
    return version == RECORD_VERSION || version == RECORD_VERSION_STRIPES;
}
constexpr int RECORD_STRUCTURE_COPIES = 2;
// Archives beyond this are refused: every product of sizes below stays far
// from 2^64.
constexpr uint64_t RECORD_MAX_ARCHIVE = uint64_t{1} << 52;
constexpr uint64_t RECORD_HASH_LEAF_BYTES = 65536;

struct RecordGeometry {
    uint32_t sector = 0;        // S
    uint64_t archive_length = 0;  // N
    int data_layers = 0;        // k
    int check_layers = 0;       // c
    int parity_layers = 0;      // m
    uint64_t rows = 0;          // R
    uint32_t leaf_rows = 0;     // rows per hash leaf
    uint64_t structure_slots = 0;  // 2u (version 2 and 3), 0 (version 1)
    bool stripes = false;       // version 3: rows are stripes of the long code

    int codeword_length() const { return data_layers + check_layers + parity_layers; }
    // Version 3 keeps a copy of the checksum sectors when the parity is at
    // least 8 times their count (a small record spends its few sectors on
    // parity instead).
    bool check_copies() const { return stripes && parity_layers >= 8 * check_layers; }
    int record_layers() const { return (check_copies() ? 2 : 1) * check_layers + parity_layers; }
    uint64_t data_sectors() const { return (archive_length + sector - 1) / sector; }  // D
    uint64_t frames() const { return static_cast<uint64_t>(record_layers()) * rows; }  // T
    uint64_t slots() const { return frames() + 3 + structure_slots; }
    uint64_t slot_size() const { return uint64_t{RECORD_FRAME_HEADER} + sector; }  // F
    uint64_t record_length() const { return slots() * slot_size(); }
    uint64_t leaf_groups() const { return (rows + leaf_rows - 1) / leaf_rows; }
};

struct RecordHeader {
    RecordGeometry geometry;
    uint8_t archive_hash[32] = {};
    uint64_t record_id = 0;
    uint16_t version = RECORD_VERSION_1;  // 2 or 3 with a structure section
    uint64_t structure_length = 0;  // L (version 2 and 3)
    uint32_t structure_crc = 0;
};

bool sector_size_valid(uint64_t sector);

// The layout protect uses for an archive of `length` bytes (1 ..
// RECORD_MAX_ARCHIVE), sector size S and a record of about `percent` of the
// archive: the most parity sectors that fit the share (m R, the contiguous
// loss every row survives), then the most parity per codeword. At least one
// parity layer, so a tiny archive's record may exceed its share.
// The share also pays for the two copies of a structure section of
// structure_length bytes (none: a record of version 1), whose slots the
// geometry counts.
// With stripes (version 3), the least number of stripes R whose code, with
// the parity the share pays for, fits the long code; the share then pays
// for the checksum copies too.
RecordGeometry choose_geometry(uint64_t length, uint32_t sector, int percent, uint64_t structure_length = 0,
                               bool stripes = false);

// The longest run of lost archive bytes g always repairs, whatever the
// bytes left in it: (m R - 1) S bytes touch at most m R consecutive
// sectors, and so at most m sectors of any row.
uint64_t repairable_stretch(const RecordGeometry& g);

// The sector size protect uses when none is asked for: the largest of 4096,
// 2048, 1024 and 512 whose layout, within the share, repairs a stretch at
// least 15/16 of the longest any of them repairs. An archive of a few
// hundred KiB has too few 4096-byte sectors for its share to pay for more
// than the header copies and checksums; it gets smaller sectors and real
// parity, while large archives keep 4096, where the fewest frame headers
// leave the most of the share to parity.
// When none repairs any stretch within the share (a tiny archive or
// share), 512: its record is the smallest.
uint32_t default_sector_size(uint64_t length, int percent, uint64_t structure_length = 0, bool stripes = false);

// Whether every field is in range and agrees with the others.
bool geometry_consistent(const RecordGeometry& g);

// Slot of frame f, and the header copy slots.
uint64_t frame_slot(const RecordGeometry& g, uint64_t frame);
uint64_t header_slot(const RecordGeometry& g, int copy);  // copy 0..2
// Slot i (0 .. u-1) of structure copy `copy` (0..1).
uint64_t structure_slot(const RecordGeometry& g, int copy, uint64_t i);
// u for a structure section of `length` bytes.
uint64_t structure_slots_per_copy(uint64_t length, uint32_t sector);
// The least record file that can repair a sector in every row after a
// contiguous loss: the check layers and one parity layer. A header whose
// geometry asks for more than its file holds is refused before the archive
// is read.
uint64_t least_usable_record_length(const RecordGeometry& g);

void encode_header(const RecordHeader& header, uint8_t out[RECORD_HEADER_SIZE]);
// The id protect gives a header: from its geometry (bytes 0..39).
uint64_t compute_record_id(const RecordHeader& header);
// Checks the CRC, the magic and version, the id and the geometry (and, for
// versions 2 and 3, the structure length against the archive length).
bool decode_header(const uint8_t in[RECORD_HEADER_SIZE], RecordHeader* header);

struct FrameHeader {
    uint64_t record_id = 0;
    uint64_t slot = 0;
    uint32_t payload_length = 0;
    uint32_t payload_crc = 0;
};

void encode_frame_header(const FrameHeader& frame, uint8_t out[RECORD_FRAME_HEADER]);
// Checks the magic and the header's own CRC.
bool decode_frame_header(const uint8_t in[RECORD_FRAME_HEADER], FrameHeader* frame);
extern const uint8_t FRAME_MAGIC[4];
extern const uint8_t HEADER_MAGIC[8];
