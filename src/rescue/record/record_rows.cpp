/*
 * Computes on one in-memory group of rows: sizes its buffers, fills its data layers from the
 * archive, hashes them leaf by leaf and multiplies its rows by the parity matrix. A RowGroup
 * carries the shared state, so select and read_layer_rows must run before leaf_digest, and the
 * checksum sectors must be filled in before row_parity. The leaf digests then go to TreeHash in
 * order.
 */
#include "rescue/record/record_rows.h"

#include <cstring>

#include "rs/gf_region.h"
#include "rs/rs_erasures.h"
#include "util/byte_order.h"
#include "util/rescue_file.h"

namespace {

constexpr uint64_t GROUP_BYTES = 16u << 20;
// Hashed ahead of the leaves, so changing a character changes every archive hash.
constexpr char TREE_TAG[] = "ulvar-rescue tree 1";

}  // namespace

uint32_t group_capacity(const RecordGeometry& g)
{
    const uint64_t row_bytes = static_cast<uint64_t>(g.codeword_length()) * g.slot_size();
    uint64_t leaves = GROUP_BYTES / (row_bytes * g.leaf_rows);
    // One leaf may exceed GROUP_BYTES, but a group never splits a leaf. With 3 MiB per leaf the
    // division gives 5 leaves; with 20 MiB it gives 0, raised to 1.
    if (leaves == 0)
        leaves = 1;
    uint64_t rows = leaves * g.leaf_rows;
    // No more rows than the archive has, rounded up to whole leaves.
    const uint64_t needed = g.leaf_groups() * g.leaf_rows;
    if (rows > needed)
        rows = needed;
    return static_cast<uint32_t>(rows);
}

RowGroup::RowGroup(const RecordGeometry& g)
    : geometry(&g), capacity(group_capacity(g)),
      data(static_cast<std::size_t>(g.data_layers) * capacity * g.sector),
      frames(static_cast<std::size_t>(g.record_layers()) * capacity * g.slot_size())
{
}

uint32_t bytes_within(const RecordGeometry& g, int layer, uint64_t row, uint64_t limit)
{
    const uint64_t start = sector_offset(g, layer, row);
    // Must come before the subtraction, which would wrap around when unsigned.
    if (start >= limit)
        return 0;
    const uint64_t rest = limit - start;
    return rest >= g.sector ? g.sector : static_cast<uint32_t>(rest);
}

int64_t read_layer_rows(int fd, uint64_t file_length, RowGroup* group, int layer, uint32_t row,
                        uint32_t count)
{
    const RecordGeometry& g = *group->geometry;
    uint8_t* out = group->data_sector(layer, row);
    const uint64_t span = static_cast<uint64_t>(count) * g.sector;
    const uint64_t start = sector_offset(g, layer, group->first_row + row);
    const uint64_t limit = file_length < g.archive_length ? file_length : g.archive_length;
    uint64_t wanted = 0;
    if (start < limit)
        wanted = limit - start < span ? limit - start : span;
    uint64_t got = 0;
    if (wanted > 0) {
        const int64_t read = read_up_to_at(fd, out, wanted, start);
        if (read < 0)
            return -1;
        got = static_cast<uint64_t>(read);
    }
    // Clears what an earlier group left in the reused buffer. With start 8192, span 8192 and limit
    // 10000, wanted is 1808; if the read gives 1000, 7192 bytes are zeroed and 808 is returned.
    std::memset(out + got, 0, span - got);
    return static_cast<int64_t>(wanted - got);
}

uint32_t group_leaf_count(const RowGroup& group)
{
    const uint32_t l = group.geometry->leaf_rows;
    // Rounds up, so a short last leaf counts: 20 rows at 8 per leaf make 3.
    return (group.rows + l - 1) / l;
}

void leaf_digest(RowGroup* group, uint32_t leaf_in_group, int layer, uint8_t digest[32])
{
    const RecordGeometry& g = *group->geometry;
    const uint32_t first = leaf_in_group * g.leaf_rows;
    const uint32_t last = first + g.leaf_rows < group->rows ? first + g.leaf_rows : group->rows;
    // The leaf's bytes are contiguous in the group buffer and in the
    // archive; only those inside the archive's length count.
    uint64_t length = 0;
    for (uint32_t i = first; i < last; ++i) {
        const uint32_t inside = bytes_within(g, layer, group->first_row + i, g.archive_length);
        length += inside;
        // Later rows of a layer lie at higher offsets, so after a partial sector they add nothing.
        if (inside < g.sector)
            break;
    }
    sha256_compute(group->data_sector(layer, first), length, digest);
}

TreeHash::TreeHash(const RecordGeometry& g)
{
    sha256_init(&stream);
    // The tag without its terminating zero, then 8 + 4 + 2 + 2 bytes of geometry.
    uint8_t prefix[sizeof TREE_TAG - 1 + 16];
    std::memcpy(prefix, TREE_TAG, sizeof TREE_TAG - 1);
    uint8_t* p = prefix + sizeof TREE_TAG - 1;
    put_le64(p, g.archive_length);
    put_le32(p + 8, g.sector);
    put_le16(p + 12, static_cast<uint16_t>(g.data_layers));
    put_le16(p + 14, static_cast<uint16_t>(g.leaf_rows));
    sha256_update(&stream, prefix, sizeof prefix);
}

std::vector<uint8_t> parity_matrix(const RecordGeometry& g)
{
    const int n = g.codeword_length();
    std::vector<uint8_t> matrix(static_cast<std::size_t>(g.parity_layers) * (n - g.parity_layers));
    rs_systematic_matrix(n, g.parity_layers, matrix.data());
    return matrix;
}

void row_parity(RowGroup* group, const std::vector<uint8_t>& matrix, uint32_t row, uint32_t begin,
                uint32_t end, uint8_t* const* out)
{
    const RecordGeometry& g = *group->geometry;
    // Must equal the matrix's column count, n minus the parity layers.
    const int message = g.data_layers + g.check_layers;
    const uint8_t* sources[RS_MAX_LENGTH];
    uint8_t* outputs[RS_MAX_LENGTH];
    for (int p = 0; p < message; ++p)
        sources[p] = group->sector(p, row) + begin;
    for (int t = 0; t < g.parity_layers; ++t)
        outputs[t] = out[t] + begin;
    // Adds into the outputs, so the caller decides their starting content. Disjoint column ranges
    // of a row touch separate output bytes.
    gf_region_dot(outputs, g.parity_layers, sources, message, matrix.data(), end - begin);
}
