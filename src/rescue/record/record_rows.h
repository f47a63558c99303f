// A group of consecutive rows of the record in memory (every data layer's
// and every record layer's sectors of those rows), and the work protect,
// verify and repair share on it: reading the archive's layers, the tree
// hash's leaves, and the parity of a row. The layout is that of
// record_format.h.
//
// Groups hold a whole number of hash leaves (except the last), so every leaf
// is hashed from one group, and are sized to about 16 MiB whatever the
// archive's size: memory stays bounded.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "codec/sha256.h"
#include "rescue/record/record_format.h"

// The first failure of the tasks of one parallel step, as an errno value
// (0 becomes EIO).
struct FirstError {
    std::atomic<int> value{0};
    void set(int e)
    {
        int none = 0;
        value.compare_exchange_strong(none, e != 0 ? e : EIO);
    }
};

// Columns of a row handled by one parity task: small enough that a group's
// rows spread over every core, large enough to keep the kernels busy.
inline uint32_t parity_chunk(const RecordGeometry& g)
{
    return g.sector < 1024 ? g.sector : 1024;
}

// Rows per group for a geometry: a multiple of the leaf rows.
uint32_t group_capacity(const RecordGeometry& g);

struct RowGroup {
    const RecordGeometry* geometry = nullptr;
    uint32_t capacity = 0;    // rows the buffers hold
    uint64_t first_row = 0;
    uint32_t rows = 0;        // rows of this group (the last may hold fewer)
    // Data layer l, row i (of the group) at (l * capacity + i) * S.
    std::vector<uint8_t> data;
    // Record layer q, row i: its frame at (q * capacity + i) * F, the
    // payload after the frame header.
    std::vector<uint8_t> frames;

    explicit RowGroup(const RecordGeometry& g);
    void select(uint64_t first, uint32_t count) { first_row = first; rows = count; }

    uint8_t* data_sector(int layer, uint32_t row)
    {
        return data.data() + (static_cast<uint64_t>(layer) * capacity + row) * geometry->sector;
    }
    uint8_t* frame(int record_layer, uint32_t row)
    {
        return frames.data() + (static_cast<uint64_t>(record_layer) * capacity + row) * geometry->slot_size();
    }
    uint8_t* record_sector(int record_layer, uint32_t row) { return frame(record_layer, row) + RECORD_FRAME_HEADER; }
    // The sector at codeword position p (0 .. n-1) of row i.
    uint8_t* sector(int position, uint32_t row)
    {
        return position < geometry->data_layers ? data_sector(position, row)
                                                : record_sector(position - geometry->data_layers, row);
    }
    // The stored CRC of data sector l of row i, in the row's checksum sectors.
    uint8_t* check_entry(int layer, uint32_t row)
    {
        const uint64_t at = 4 * static_cast<uint64_t>(layer);
        return record_sector(static_cast<int>(at / geometry->sector), row) + at % geometry->sector;
    }
};

// The archive byte offset of data sector (layer, row).
inline uint64_t sector_offset(const RecordGeometry& g, int layer, uint64_t row)
{
    return (static_cast<uint64_t>(layer) * g.rows + row) * g.sector;
}

// How many bytes of data sector (layer, row) lie inside the first `limit`
// bytes of the archive (0 .. S).
uint32_t bytes_within(const RecordGeometry& g, int layer, uint64_t row, uint64_t limit);

// Reads rows [row, row + count) of data layer `layer` of the group from the
// archive, whose file has file_length bytes; bytes past the file or past the
// archive's recorded length read as zero. Returns how many bytes the file
// gave fewer than file_length promised (0 normally), or -1 with errno on a
// read error.
int64_t read_layer_rows(int fd, uint64_t file_length, RowGroup* group, int layer, uint32_t row,
                        uint32_t count);

// Leaves of the group: the leaves (g, l) with g in the group's rows.
uint32_t group_leaf_count(const RowGroup& group);
// Digest of leaf (group leaf index li, layer l) over the group's data.
void leaf_digest(RowGroup* group, uint32_t leaf_in_group, int layer, uint8_t digest[32]);

// The archive hash, fed with the leaves in order.
struct TreeHash {
    Sha256Context stream;
    explicit TreeHash(const RecordGeometry& g);
    // Consecutive leaf digests, 32 bytes each.
    void add(const uint8_t* digests, std::size_t bytes) { sha256_update(&stream, digests, bytes); }
    void finish(uint8_t digest[32]) { sha256_final(&stream, digest); }
};

// The parity coefficients of a geometry's code (rs_systematic_matrix).
std::vector<uint8_t> parity_matrix(const RecordGeometry& g);

// out[t][j] ^= sum over message positions p of matrix(t, p) * sector(p)[j],
// for j in [begin, end) of row i: with out zeroed that is the parity, with
// out holding the received parity it is the remainder, zero exactly where
// the codeword is valid.
void row_parity(RowGroup* group, const std::vector<uint8_t>& matrix, uint32_t row, uint32_t begin,
                uint32_t end, uint8_t* const* out);
