/*
 * Works out how a recovery record is laid out for a given archive length, sector size and share,
 * and converts its headers to and from bytes. choose_geometry tries candidate layouts built by
 * make(), and default_sector_size runs it once per sector size to compare results. The slot
 * functions then turn a finished geometry into positions in the file. On reading, decode_header
 * fills a geometry from stored fields and has it checked against the same formulas make() uses, so
 * a change to one of them makes existing records unreadable. A header needs its record id set
 * before encode_header is called.
 */
#include "rescue/record/record_format.h"

#include <algorithm>
#include <cstring>

#include "archive/format.h"
#include "codec/crc32.h"
#include "codec/sha256.h"
#include "rs/rs16_erasures.h"
#include "util/byte_order.h"

const uint8_t FRAME_MAGIC[4] = {'U', 'L', 'R', 'F'};
const uint8_t HEADER_MAGIC[8] = {'U', 'L', 'V', 'R', '-', 'R', 'E', 'C'};

namespace {

// Adding the remainder test, not b - 1 before dividing, keeps large a from overflowing. b must not
// be 0.
uint64_t ceil_div(uint64_t a, uint64_t b)
{
    return a / b + (a % b != 0 ? 1 : 0);
}

// Each data sector costs 4 checksum bytes: with 512-byte sectors, 128 data layers fill one check
// layer and 129 need two.
int check_layers_for(int data_layers, uint32_t sector)
{
    return static_cast<int>(ceil_div(4 * static_cast<uint64_t>(data_layers), sector));
}

uint32_t leaf_rows_for(uint32_t sector)
{
    return sector >= RECORD_HASH_LEAF_BYTES ? 1 : static_cast<uint32_t>(RECORD_HASH_LEAF_BYTES / sector);
}

// structure_slots stays 0 here; choose_geometry sets it once a layout is settled. k must be at
// least 1.
RecordGeometry make(uint64_t length, uint32_t sector, int k, int m, bool stripes = false)
{
    RecordGeometry g;
    g.stripes = stripes;
    g.sector = sector;
    g.archive_length = length;
    g.data_layers = k;
    g.check_layers = check_layers_for(k, sector);
    g.parity_layers = m;
    g.rows = ceil_div(ceil_div(length, sector), static_cast<uint64_t>(k));
    g.leaf_rows = leaf_rows_for(sector);
    return g;
}

// Whether a stripe's code (k data sectors and c checksum sectors as data
// pieces, m parity pieces) fits the long code and the header's fields.
bool stripe_code_fits(int k, int c, int m)
{
    // Only the yes or no of rs16_code matters; the code it fills in is dropped.
    Rs16Code code;
    return k >= 1 && m >= 1 && k <= 65535 && m <= 65535 &&
           rs16_code(static_cast<uint32_t>(k + c), static_cast<uint32_t>(m), &code);
}

RecordGeometry choose_stripes(uint64_t sectors, uint64_t length, uint32_t sector, uint64_t frame_budget)
{
    // Fewer stripes are longer codewords: random losses spread over them
    // as evenly as the share. The first count whose code fits is taken.
    for (uint64_t r = std::max<uint64_t>(1, ceil_div(sectors, 65535)); r <= sectors; ++r) {
        const int k = static_cast<int>(ceil_div(sectors, r));
        RecordGeometry g = make(length, sector, k, 1, true);
        // Rounding k up can cover the sectors in fewer rows than asked: 10 sectors with r = 6 give
        // k = 2 and 5 rows, already tried at r = 5.
        if (g.rows != r)
            continue;  // the same k as a count before
        const uint64_t per_row = frame_budget / g.rows;
        const uint64_t checks = g.check_layers;
        if (per_row < checks + 1)
            break;  // fewer sectors per stripe only lowers the parity further
        // With the checksums' copy when the parity stays at least 8 times
        // their count, without it (and below that) otherwise.
        const uint64_t m = std::min<uint64_t>(
            per_row >= 10 * checks ? per_row - 2 * checks : std::min(per_row - checks, 8 * checks - 1), 65535);
        // The count must agree with check_copies(), which turns the copy on at m = 8 c. With c =
        // 1, 10 frames per stripe give m = 8 plus two checksum frames; 9 frames give m = 7, since
        // m = 8 would bring in the copy and need 10.
        if (stripe_code_fits(k, g.check_layers, static_cast<int>(m))) {
            g.parity_layers = static_cast<int>(m);
            return g;
        }
    }
    // The share holds less than one parity sector per stripe: the smallest
    // record that still repairs a lost sector in every stripe.
    for (uint64_t r = std::max<uint64_t>(1, ceil_div(sectors, 65535));; ++r) {
        // A larger r lowers k until the code fits with a single parity piece. The share is ignored
        // here, so the record may exceed it.
        const RecordGeometry g = make(length, sector, static_cast<int>(ceil_div(sectors, r)), 1, true);
        if (stripe_code_fits(g.data_layers, g.check_layers, 1))
            return g;
    }
}

}  // namespace

bool sector_size_valid(uint64_t sector)
{
    // The range test also rules out 0, which the power-of-two test alone would accept.
    return sector >= RECORD_MIN_SECTOR && sector <= RECORD_MAX_SECTOR && (sector & (sector - 1)) == 0;
}

RecordGeometry choose_geometry(uint64_t length, uint32_t sector, int percent, uint64_t structure_length,
                               bool stripes)
{
    const uint64_t sectors = ceil_div(length, sector);
    const uint64_t slot = uint64_t{RECORD_FRAME_HEADER} + sector;
    // length <= 2^52 and percent <= 100: the product fits.
    const uint64_t share = length * static_cast<uint64_t>(percent) / 100;
    const uint64_t structure_slots =
        structure_length == 0 ? 0 : RECORD_STRUCTURE_COPIES * structure_slots_per_copy(structure_length, sector);
    const uint64_t fixed = 3 + structure_slots;
    // The comparison comes first because the subtraction is unsigned and would wrap for a share
    // smaller than the fixed slots.
    const uint64_t frame_budget = share / slot > fixed ? share / slot - fixed : 0;
    if (stripes) {
        // Never more frames than the rows of short codes would take at this
        // share: a record of stripes is no larger than one of rows.
        const RecordGeometry rows = choose_geometry(length, sector, percent, structure_length, false);
        RecordGeometry g = choose_stripes(sectors, length, sector, std::min(frame_budget, rows.frames()));
        g.structure_slots = structure_slots;
        return g;
    }
    RecordGeometry best;
    uint64_t best_loss = 0;
    // 253 data layers leave just one check and one parity layer within the 255 symbols of a
    // codeword.
    for (int k = 1; k <= 253; ++k) {
        if (static_cast<uint64_t>(k) > sectors)
            break;
        RecordGeometry g = make(length, sector, k, 1);
        const uint64_t per_row = frame_budget / g.rows;
        // This k cannot pay for parity, but a larger k means fewer rows and more frames for each,
        // so the search goes on.
        if (per_row <= static_cast<uint64_t>(g.check_layers))
            continue;
        uint64_t m = per_row - g.check_layers;
        // Can reach 0: k = 253 with 512-byte sectors needs two check layers, which fills all 255
        // symbols.
        const int room = 255 - k - g.check_layers;
        if (room < 1)
            continue;
        if (m > static_cast<uint64_t>(room))
            m = static_cast<uint64_t>(room);
        g.parity_layers = static_cast<int>(m);
        const uint64_t loss = m * g.rows;
        // On equal loss the layout with more parity per row wins: 8 layers of 5 rows beat 4 layers
        // of 10, though both cover 40 sectors.
        if (loss > best_loss || (loss == best_loss && g.parity_layers > best.parity_layers)) {
            best = g;
            best_loss = loss;
        }
    }
    // Every accepted layout has a loss of at least 1, so 0 means that no k was accepted.
    if (best_loss == 0) {
        // The share holds less than one parity layer: take the smallest
        // record that still repairs a lost sector in every row.
        const int k = static_cast<int>(sectors < 253 ? sectors : 253);
        best = make(length, sector, k, 1);
        // With 512-byte sectors, 253 + 2 + 1 is one symbol too long, and k = 252 then gives
        // exactly 255.
        while (best.codeword_length() > 255)
            best = make(length, sector, best.data_layers - 1, 1);
    }
    best.structure_slots = structure_slots;
    return best;
}

uint64_t repairable_stretch(const RecordGeometry& g)
{
    // One sector is taken off because a run need not start on a sector boundary: 1536 bytes from
    // byte 1 touch four 512-byte sectors, not three. With m and R both 1 the result is 0.
    return (static_cast<uint64_t>(g.parity_layers) * g.rows - 1) * g.sector;
}

uint32_t default_sector_size(uint64_t length, int percent, uint64_t structure_length, bool stripes)
{
    // Largest first, since the search at the end takes the first size that is good enough.
    constexpr uint32_t sizes[] = {4096, 2048, 1024, 512};
    const uint64_t share = length * static_cast<uint64_t>(percent) / 100;
    uint64_t stretch[4];
    uint64_t best = 0;
    for (int i = 0; i < 4; ++i) {
        // A layout over its share (one parity layer the share cannot pay
        // for) buys its stretch with bytes the user did not grant.
        const RecordGeometry g = choose_geometry(length, sizes[i], percent, structure_length, stripes);
        stretch[i] = g.record_length() <= share ? repairable_stretch(g) : 0;
        best = std::max(best, stretch[i]);
    }
    // Must come before the loop below, which would stop at once on all zeros and return 4096.
    if (best == 0)
        return 512;
    // The loop needs no bound, because the size that reached best passes the test. With best =
    // 1600, a stretch of 1500 is accepted and 1499 is not.
    int i = 0;
    // stretch < 2^52 bytes: the products fit.
    while (stretch[i] * 16 < best * 15)
        ++i;
    return sizes[i];
}

// The order of the tests matters: sector and data_layers are known to be non-zero before anything
// divides by them. structure_slots is not checked; decode_header derives it afterwards.
bool geometry_consistent(const RecordGeometry& g)
{
    if (!sector_size_valid(g.sector) || g.archive_length == 0 || g.archive_length > RECORD_MAX_ARCHIVE)
        return false;
    if (g.data_layers < 1 || g.parity_layers < 1 || g.check_layers != check_layers_for(g.data_layers, g.sector))
        return false;
    if (g.stripes ? !stripe_code_fits(g.data_layers, g.check_layers, g.parity_layers) : g.codeword_length() > 255)
        return false;
    if (g.leaf_rows != leaf_rows_for(g.sector))
        return false;
    return g.rows == ceil_div(g.data_sectors(), static_cast<uint64_t>(g.data_layers));
}

uint64_t structure_slots_per_copy(uint64_t length, uint32_t sector)
{
    return ceil_div(length, sector);
}

uint64_t structure_slot(const RecordGeometry& g, int copy, uint64_t i)
{
    // Follows the frames and the three header copies. With 10 frames and 2 slots per copy, copy 0
    // starts at slot 13 and copy 1 at slot 15.
    return g.frames() + 3 + static_cast<uint64_t>(copy) * (g.structure_slots / RECORD_STRUCTURE_COPIES) + i;
}

uint64_t least_usable_record_length(const RecordGeometry& g)
{
    // Header and structure slots are left out of this count.
    return static_cast<uint64_t>(g.check_layers + 1) * g.rows * g.slot_size();
}

uint64_t frame_slot(const RecordGeometry& g, uint64_t frame)
{
    // Skips the header slots at the front and in the middle. With 10 frames, frame 4 is in slot 5,
    // header copy 1 in slot 6 and frame 5 in slot 7. Must stay in step with header_slot.
    return frame < g.frames() / 2 ? frame + 1 : frame + 2;
}

uint64_t header_slot(const RecordGeometry& g, int copy)
{
    switch (copy) {
    case 0: return 0;
    case 1: return g.frames() / 2 + 1;
    default: return g.frames() + 2;
    }
}

namespace {

void encode_fields(const RecordHeader& h, uint8_t* out)
{
    // Clearing first gives the reserved bytes, and those a version 1 header does not use, a fixed
    // value of 0.
    std::memset(out, 0, RECORD_HEADER_SIZE);
    const RecordGeometry& g = h.geometry;
    std::memcpy(out, HEADER_MAGIC, 8);
    put_le16(out + 8, h.version);
    put_le32(out + 12, g.sector);
    put_le64(out + 16, g.archive_length);
    put_le16(out + 24, static_cast<uint16_t>(g.data_layers));
    put_le16(out + 26, static_cast<uint16_t>(g.check_layers));
    put_le16(out + 28, static_cast<uint16_t>(g.parity_layers));
    put_le16(out + 30, static_cast<uint16_t>(g.leaf_rows));
    put_le64(out + 32, g.rows);
    std::memcpy(out + 40, h.archive_hash, 32);
}

}  // namespace

// Hashes only the version and geometry fields, so archives of equal length and layout share an id.
// Telling their records apart takes the archive hash as well.
uint64_t compute_record_id(const RecordHeader& header)
{
    uint8_t bytes[RECORD_HEADER_SIZE];
    encode_fields(header, bytes);
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_compute(bytes, 40, digest);
    return get_le64(digest);
}

void encode_header(const RecordHeader& header, uint8_t out[RECORD_HEADER_SIZE])
{
    encode_fields(header, out);
    put_le64(out + 72, header.record_id);
    if (header.version == RECORD_VERSION_1) {
        // The CRC goes in last, over everything before it, as it does for the later versions.
        put_le32(out + 80, crc32_compute(out, 80));
        return;
    }
    put_le64(out + 80, header.structure_length);
    put_le32(out + 88, header.structure_crc);
    put_le32(out + 92, crc32_compute(out, 92));
}

namespace {

// The structure section of an archive of N bytes: its fixed part and 12
// bytes per entry, every entry taking at least 83 archive bytes.
bool structure_length_valid(uint64_t length, uint64_t archive_length)
{
    constexpr uint64_t fixed = 40, per_entry = 12;
    return length >= fixed && (length - fixed) % per_entry == 0 &&
           (length - fixed) / per_entry <= archive_length / (ENTRY_HEADER_SIZE + 1);
}

}  // namespace

bool decode_header(const uint8_t in[RECORD_HEADER_SIZE], RecordHeader* header)
{
    // Read before any check because it tells where the CRC is. A damaged version still fails, as
    // the CRC covers it.
    const uint16_t version = get_le16(in + 8);
    if (version == RECORD_VERSION_1) {
        if (crc32_compute(in, 80) != get_le32(in + 80))
            return false;
    } else if (!version_has_structure(version) || crc32_compute(in, 92) != get_le32(in + 92)) {
        return false;
    }
    if (std::memcmp(in, HEADER_MAGIC, 8) != 0)
        return false;
    // Decoding goes into a local header, so the caller's is left unchanged on failure.
    RecordHeader h;
    h.version = version;
    RecordGeometry& g = h.geometry;
    // Stripes have no field of their own; the version implies them, and geometry_consistent needs
    // the flag to pick the right code limit.
    g.stripes = version == RECORD_VERSION_STRIPES;
    g.sector = get_le32(in + 12);
    g.archive_length = get_le64(in + 16);
    g.data_layers = get_le16(in + 24);
    g.check_layers = get_le16(in + 26);
    g.parity_layers = get_le16(in + 28);
    g.leaf_rows = get_le16(in + 30);
    g.rows = get_le64(in + 32);
    std::memcpy(h.archive_hash, in + 40, 32);
    h.record_id = get_le64(in + 72);
    if (!geometry_consistent(g) || h.record_id != compute_record_id(h))
        return false;
    if (version_has_structure(version)) {
        h.structure_length = get_le64(in + 80);
        h.structure_crc = get_le32(in + 88);
        if (!structure_length_valid(h.structure_length, g.archive_length))
            return false;
        // Also not stored, but slots() and record_length() depend on it, so it is rebuilt from the
        // section's length.
        g.structure_slots = RECORD_STRUCTURE_COPIES * structure_slots_per_copy(h.structure_length, g.sector);
    }
    *header = h;
    return true;
}

void encode_frame_header(const FrameHeader& frame, uint8_t out[RECORD_FRAME_HEADER])
{
    std::memcpy(out, FRAME_MAGIC, 4);
    put_le64(out + 4, frame.record_id);
    put_le64(out + 12, frame.slot);
    put_le32(out + 20, frame.payload_length);
    put_le32(out + 24, frame.payload_crc);
    put_le32(out + 28, crc32_compute(out, 28));
}

// Neither the payload nor the meaning of the fields is checked here: callers compare the id, slot
// and payload length with the record's geometry. The output is written only on success.
bool decode_frame_header(const uint8_t in[RECORD_FRAME_HEADER], FrameHeader* frame)
{
    if (std::memcmp(in, FRAME_MAGIC, 4) != 0 || crc32_compute(in, 28) != get_le32(in + 28))
        return false;
    frame->record_id = get_le64(in + 4);
    frame->slot = get_le64(in + 12);
    frame->payload_length = get_le32(in + 20);
    frame->payload_crc = get_le32(in + 24);
    return true;
}
