#include "rescue/salvage/salvage_partial.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bch/bch_catalogue.h"
#include "bch/bch_decoder.h"
#include "codec/entry_codec.h"
#include "codec/lz_stage.h"
#include "rs/rs.h"
#include "util/publish.h"
#include "util/rescue_file.h"
#include "util/spool.h"

namespace {

// [begin, end) content ranges.
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint64_t WINDOW_BLOCKS = 4096;          // Reed-Solomon blocks read at a time
constexpr uint64_t PLAIN_WINDOW = uint64_t{1} << 20;
constexpr uint64_t SPOOL_MEMORY = uint64_t{16} << 20;
constexpr uint8_t LZIP_MAGIC[5] = {'L', 'Z', 'I', 'P', 1};

bool all_zero(const uint8_t* bytes, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

void add_range(Ranges* ranges, uint64_t begin, uint64_t end)
{
    if (begin >= end)
        return;
    if (!ranges->empty() && ranges->back().second == begin)
        ranges->back().second = end;
    else
        ranges->emplace_back(begin, end);
}

// The blob rebuilt from the stored bytes, each block and codeword decoded
// on its own (one beyond repair keeps its bytes as read), with the blob
// ranges the codes prove (proven may be null).
struct BlobRebuild {
    const BchPoly* poly = nullptr;
    int parity = 0;
    uint64_t blob_size = 0;
    uint64_t payload_size = 0;
    Spool* blob = nullptr;
    Ranges* proven = nullptr;     // null: no proof wanted (the members prove)
    Ranges payload_proven;        // payload ranges the Reed-Solomon blocks prove
    std::size_t payload_cursor = 0;
    std::vector<uint8_t> carry;   // payload bytes of codewords not yet decoded
    uint64_t next_codeword = 0;
    std::vector<uint8_t> data;

    // The payload ranges the blocks prove inside [from, to), as blob ranges
    // from blob offset at on (the data bytes of a codeword are its first).
    void add_proven_blocks(uint64_t from, uint64_t to, uint64_t at)
    {
        while (payload_cursor < payload_proven.size() && payload_proven[payload_cursor].second <= from)
            ++payload_cursor;
        for (std::size_t i = payload_cursor; i < payload_proven.size() && payload_proven[i].first < to; ++i) {
            const uint64_t begin = std::max(from, payload_proven[i].first);
            const uint64_t end = std::min(to, payload_proven[i].second);
            add_range(proven, at + (begin - from), at + (end - from));
        }
    }

    // Payload bytes in order, each window's blocks already in payload_proven.
    bool take_payload(const uint8_t* bytes, uint64_t count, bool last)
    {
        if (poly == nullptr) {
            if (proven != nullptr)
                add_proven_blocks(blob->size(), blob->size() + count, blob->size());
            return blob->append(bytes, count);
        }
        carry.insert(carry.end(), bytes, bytes + count);
        const uint64_t k = bch_data_bytes(poly), pb = bch_parity_bytes(poly);
        uint64_t used = 0;
        data.resize(k);
        while (next_codeword * k < blob_size || (blob_size == 0 && next_codeword == 0)) {
            const uint64_t c = std::min(k, blob_size - next_codeword * k);
            if (carry.size() - used < c + pb && !(last && carry.size() - used == c + pb))
                break;
            const uint8_t* coded = carry.data() + used;
            int32_t corrected = 0;
            const bool decoded = bch_decode_codeword(coded, c + pb, c, poly, data.data(), &corrected) == 0;
            const bool sure = decoded && corrected <= poly->t / 2 && !all_zero(coded, c + pb);
            // A member's own checks judge what a decode gives; for stored
            // content an unsure decode is no better than the bytes as read,
            // which the blocks may prove piece by piece.
            if (!decoded || (proven != nullptr && !sure))
                std::memcpy(data.data(), coded, c);
            if (proven != nullptr && sure)
                add_range(proven, next_codeword * k, next_codeword * k + c);
            else if (proven != nullptr)
                add_proven_blocks(next_codeword * (k + pb), next_codeword * (k + pb) + c, next_codeword * k);
            if (!blob->append(data.data(), c))
                return false;
            used += c + pb;
            ++next_codeword;
            if (blob_size == 0)
                break;
        }
        carry.erase(carry.begin(), carry.begin() + static_cast<long>(used));
        return true;
    }
};

// present: the stored bytes there are, stored_size of them unless the file
// was cut short inside them; the blob is then rebuilt as far as whole
// blocks and codewords reach.
bool rebuild_blob(SalvageSource* source, uint64_t data_offset, uint64_t stored_size, uint64_t present,
                  BlobRebuild* r)
{
    std::vector<uint8_t> stored, payload;
    if (r->parity == 0) {
        for (uint64_t at = 0; at < present; at += PLAIN_WINDOW) {
            const uint64_t count = std::min(PLAIN_WINDOW, present - at);
            stored.resize(count);
            if (!read_source(source, data_offset + at, stored.data(), count) ||
                !r->take_payload(stored.data(), count, at + count == stored_size))
                return false;
        }
        return present > 0 || r->take_payload(nullptr, 0, true);
    }
    const uint64_t k = RS_BLOCK_SIZE - static_cast<uint64_t>(r->parity);
    const uint64_t blocks = (r->payload_size + k - 1) / k;
    const uint64_t whole_blocks = present == stored_size ? blocks : present / RS_BLOCK_SIZE;
    for (uint64_t first = 0; first < whole_blocks; first += WINDOW_BLOCKS) {
        const uint64_t last = std::min(whole_blocks, first + WINDOW_BLOCKS);
        const uint64_t from = first * RS_BLOCK_SIZE, to = std::min(stored_size, last * RS_BLOCK_SIZE);
        stored.resize(to - from);
        if (!read_source(source, data_offset + from, stored.data(), to - from))
            return false;
        payload.clear();
        uint8_t data[RS_BLOCK_SIZE];
        for (uint64_t b = first; b < last; ++b) {
            const uint64_t d = std::min(k, r->payload_size - b * k);
            const uint8_t* block = stored.data() + (b * RS_BLOCK_SIZE - from);
            const int size = static_cast<int>(d) + r->parity;
            int corrected = 0;
            const bool decoded = rs_decode_block(block, size, static_cast<int>(d), r->parity, data, &corrected) == 0;
            if (!decoded)
                std::memcpy(data, block, d);
            if (r->proven != nullptr && decoded && corrected <= r->parity / 4 &&
                !all_zero(block, static_cast<uint64_t>(size)))
                add_range(&r->payload_proven, b * k, b * k + d);
            payload.insert(payload.end(), data, data + d);
        }
        if (!r->take_payload(payload.data(), payload.size(), last == blocks))
            return false;
    }
    return whole_blocks > 0 || r->take_payload(nullptr, 0, true);
}

struct Member {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t data_size = 0;
    uint64_t index = 0;
    bool placed = false;
};

// The first offset at or after from where the blob holds an lzip member's
// magic and version; blob size when there is none.
uint64_t next_magic(const Spool& blob, uint64_t from)
{
    constexpr uint64_t CHUNK = uint64_t{1} << 20;
    std::vector<uint8_t> bytes;
    for (uint64_t at = from; at + sizeof LZIP_MAGIC <= blob.size(); at += CHUNK) {
        const uint64_t count = std::min(CHUNK + sizeof LZIP_MAGIC - 1, blob.size() - at);
        bytes.resize(count);
        if (!blob.read(at, bytes.data(), count))
            return blob.size();
        const auto hit = std::search(bytes.begin(), bytes.end(), LZIP_MAGIC, LZIP_MAGIC + sizeof LZIP_MAGIC);
        if (hit != bytes.end())
            return at + static_cast<uint64_t>(hit - bytes.begin());
    }
    return blob.size();
}

// The sound members of the blob, front to back, with the place of those
// whose place is certain.
std::vector<Member> find_members(const Spool& blob, const EntryRecord& record)
{
    const uint64_t span = lz_member_span(record.level);
    const uint64_t count = lz_member_count(record.orig_size, record.level);
    const LzBlobReader read = [&blob](uint64_t offset, uint8_t* out, uint64_t n) { return blob.read(offset, out, n); };
    std::vector<Member> members;
    uint64_t at = 0;
    while (at + sizeof LZIP_MAGIC <= blob.size()) {
        LzMemberFound found;
        if (lz_decode_member_at(read, blob.size(), at, span, nullptr, &found) && found.member_size > 0) {
            members.push_back({at, found.member_size, found.data_size, 0, false});
            at += found.member_size;
        } else {
            at = next_magic(blob, at + 1);
        }
    }
    // gaps[i]: damage before member i (i == members.size(): after the last,
    // where a blob cut short ends in damage too).
    std::vector<uint64_t> gaps(members.size() + 1, 0);
    uint64_t end = 0;
    for (std::size_t i = 0; i <= members.size(); ++i) {
        const uint64_t next = i < members.size() ? members[i].offset : record.blob_size;
        gaps[i] = next != end ? 1 : 0;
        if (i < members.size())
            end = members[i].offset + members[i].size;
    }
    uint64_t before = 0, after = 0;
    for (uint64_t g : gaps)
        after += g;
    for (std::size_t i = 0; i < members.size(); ++i) {
        before += gaps[i];
        after -= gaps[i];
        // Counted from the front, its index is i with no damage before it,
        // else at least i + before (each stretch of damage holds a member
        // or more); from the back, likewise. It is certain when either
        // count is exact or the two bounds meet.
        const uint64_t low = i + before;
        const uint64_t later = members.size() - 1 - i + after;  // members after it, at least
        if (count == 0 || later >= count || low > count - 1 - later)
            continue;
        if (before != 0 && after != 0 && low != count - 1 - later)
            continue;
        const uint64_t index = before == 0 ? low : count - 1 - later;
        const uint64_t expected = index + 1 < count ? span : record.orig_size - (count - 1) * span;
        if (members[i].data_size != expected)
            continue;
        members[i].index = index;
        members[i].placed = true;
    }
    return members;
}

// Makes the directories of DIR/<stored path> up to its last component,
// each a real directory (a symbolic link is never followed out of DIR).
bool make_parents(const std::string& dir, const std::string& path, std::string* problem)
{
    std::string at = dir;
    for (std::size_t from = 0;;) {
        const std::size_t slash = path.find('/', from);
        if (slash == std::string::npos)
            return true;
        if (slash > from) {
            at += "/" + path.substr(from, slash - from);
            struct stat status;
            if (lstat(at.c_str(), &status) != 0) {
                if (errno != ENOENT || (mkdir(at.c_str(), 0777) != 0 && errno != EEXIST)) {
                    *problem = io_problem("create", at, errno);
                    return false;
                }
            } else if (!S_ISDIR(status.st_mode)) {
                *problem = "cannot write below " + at + ": not a directory";
                return false;
            }
        }
        from = slash + 1;
    }
}

}  // namespace

PartialOutcome write_partial(SalvageSource* source, const FoundEntry& entry, const std::string& dir,
                             PartialFile* out, std::string* problem)
{
    *out = PartialFile{};
    const EntryRecord& record = entry.record;
    BlobRebuild rebuild;
    rebuild.poly = (record.flags & ENTRY_FLAG_BCH) != 0 ? bch_poly_by_id(record.bch_poly_id) : nullptr;
    rebuild.parity = rs_parity_for_level(record.rs_level);
    rebuild.blob_size = record.blob_size;
    rebuild.payload_size = entry_payload_size(record.blob_size, rebuild.poly);
    if (((record.flags & ENTRY_FLAG_BCH) != 0 && rebuild.poly == nullptr) ||
        entry_stored_size(record.blob_size, rebuild.poly, record.rs_level) != record.stored_size ||
        (record.level == 0 && record.blob_size != record.orig_size) || record.orig_size == 0 ||
        record.path.size() != entry.path_length)  // a path cut short names some other file
        return PartialOutcome::nothing_proven;
    Spool blob(SPOOL_MEMORY);
    Ranges proven;
    rebuild.blob = &blob;
    rebuild.proven = record.level == 0 ? &proven : nullptr;
    const uint64_t data_offset = entry.offset + ENTRY_HEADER_SIZE + entry.path_length;
    const uint64_t present = bytes_at(*source, data_offset, record.stored_size);
    if (!rebuild_blob(source, data_offset, record.stored_size, present, &rebuild)) {
        *problem = source->error != 0 ? io_problem("read", source->name, source->error)
                                      : io_problem("spool", "the blob of " + record.path, blob.error());
        return PartialOutcome::failed;
    }
    std::vector<Member> members;
    if (record.level != 0) {
        members = find_members(blob, record);
        const uint64_t span = lz_member_span(record.level);
        for (const Member& m : members)
            if (m.placed)
                add_range(&proven, m.index * span, m.index * span + m.data_size);
    }
    if (proven.empty())
        return PartialOutcome::nothing_proven;

    out->path = dir + "/" + record.path + ".partial";
    if (!make_parents(dir, record.path, problem))
        return PartialOutcome::failed;
    PublishAttributes attributes;
    attributes.mode = new_file_mode();
    PublishFile file;
    if (int error = file.create(out->path, attributes)) {
        *problem = create_problem(out->path, error);
        return PartialOutcome::failed;
    }
    auto write_failed = [&](int error) {
        *problem = io_problem("write", file.temp_path(), error);
        return PartialOutcome::failed;
    };
    // The lost ranges read as zeros (holes where the file system has them).
    if (ftruncate(file.fd(), static_cast<off_t>(record.orig_size)) != 0)
        return write_failed(errno);
    if (record.level == 0) {
        std::vector<uint8_t> bytes;
        for (const auto& [begin, end] : proven) {
            for (uint64_t at = begin; at < end; at += PLAIN_WINDOW) {
                const uint64_t count = std::min(PLAIN_WINDOW, end - at);
                bytes.resize(count);
                if (!blob.read(at, bytes.data(), count))
                    return write_failed(blob.error() != 0 ? blob.error() : EIO);
                if (!write_all_at(file.fd(), bytes.data(), count, at))
                    return write_failed(errno);
                file.wrote(count);
            }
        }
    } else {
        const uint64_t span = lz_member_span(record.level);
        const LzBlobReader read = [&blob](uint64_t offset, uint8_t* o, uint64_t n) { return blob.read(offset, o, n); };
        for (const Member& m : members) {
            if (!m.placed)
                continue;
            uint64_t at = m.index * span;
            int error = 0;
            const LzContentSink sink = [&](const uint8_t* bytes, uint64_t count) {
                if (!write_all_at(file.fd(), bytes, count, at)) {
                    error = errno;
                    return false;
                }
                file.wrote(count);
                at += count;
                return true;
            };
            LzMemberFound again;
            if (!lz_decode_member_at(read, blob.size(), m.offset, m.data_size, &sink, &again) ||
                again.data_size != m.data_size)
                return write_failed(error != 0 ? error : EIO);
        }
    }
    if (int error = file.commit()) {
        *problem = commit_problem(file, error);
        return PartialOutcome::failed;
    }
    uint64_t at = 0;
    for (const auto& [begin, end] : proven) {
        if (begin > at)
            out->lost.emplace_back(at, begin - 1);
        at = end;
    }
    if (at < record.orig_size)
        out->lost.emplace_back(at, record.orig_size - 1);
    return PartialOutcome::written;
}
