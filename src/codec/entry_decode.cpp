// Decoding side of the entry pipeline, outermost layer first: size
// equations, Reed-Solomon, BCH, CRC-16, decompression, SHA-256. When the
// plain BCH decode does not lead to verified content, the candidate search
// proposes alternatives and the first that passes every check wins.
//
// The header fields come from an untrusted file: nothing is allocated or
// corrected before the sizes they claim agree with the stored bytes.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bch/bch.h"
#include "codec/crc16.h"
#include "codec/entry_codec.h"
#include "codec/lz_stage.h"
#include "codec/parallel_codes.h"
#include "codec/sha256.h"
#include "rs/rs.h"
#include "util/alloc.h"

namespace {

constexpr int MAX_RS_LEVEL = 4;
// Stored bytes are held in memory, so no real stored size comes near this.
constexpr uint64_t MAX_IN_MEMORY_SIZE = UINT64_MAX / 2;

// Verified content handed back by the stages.
struct Content {
    MallocPtr<uint8_t> data;
    uint64_t length = 0;
    MallocPtr<uint8_t> blob;  // only with keep_blob; data is then empty
};

// Remembers the CRC-16 line of this decode; the caller prints it.
void report_crc16_mismatch(Crc16Report* report, uint16_t stored, uint16_t computed)
{
    report->present = true;
    report->stored = stored;
    report->computed = computed;
}

// Decompresses (or, at level 0, takes) the blob and accepts the result only
// when its SHA-256 is the expected one. A level-0 blob whose buffer the caller
// offers through owner becomes the content without a copy; owner is then
// empty whatever the outcome. With keep_blob the verified blob replaces the
// content in *content, taken from owner when it holds the blob. DECODE_TOO_LONG: the member holds more than
// the longest content the caller accepts.
int decompress_and_verify(const uint8_t* blob, uint64_t blob_size, const EntryCodingParams& params,
                          MallocPtr<uint8_t>* owner, Content* content)
{
    const int level = params.level;
    const uint8_t* expected_sha256 = params.sha256;
    Content result;
    if (level != 0) {
        const int status = lz_decompress_buffer_limited(blob, blob_size, params.max_content_length,
                                                        &result.data, &result.length);
        if (status == LZ_OUTPUT_TOO_LONG)
            return DECODE_TOO_LONG;
        if (status != 0)
            return -1;
    } else {
        if (owner != nullptr && owner->get() == blob) {
            result.data = std::move(*owner);
        } else {
            result.data.reset(static_cast<uint8_t*>(alloc_or_die(blob_size)));
            if (blob_size > 0)
                std::memcpy(result.data.get(), blob, blob_size);
        }
        result.length = blob_size;
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_compute(result.data.get(), result.length, digest);
    if (std::memcmp(digest, expected_sha256, SHA256_DIGEST_SIZE) != 0)
        return -1;
    if (params.keep_blob) {
        if (level == 0) {
            result.blob = std::move(result.data);
        } else if (owner != nullptr && owner->get() == blob) {
            result.blob = std::move(*owner);
        } else {
            result.blob.reset(static_cast<uint8_t*>(alloc_or_die(blob_size)));
            if (blob_size > 0)
                std::memcpy(result.blob.get(), blob, blob_size);
        }
        result.data.reset();
    }
    *content = std::move(result);
    return 0;
}

// How many candidate blobs the search may fill: BCH_CANDIDATE_MAX, or fewer
// when that many copies of a large blob would not fit in a quarter of the
// physical memory. The kernel grants large allocations lazily, so an area
// that "succeeded" could still get the process killed once the search writes
// into it; fewer candidates keep the recovery and the order of trying them.
int candidate_slots(uint64_t slot_size)
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    uint64_t budget = UINT64_MAX;
    if (pages > 0 && page_size > 0)
        budget = static_cast<uint64_t>(pages) / 4 * static_cast<uint64_t>(page_size);
    budget = std::min<uint64_t>(budget, SIZE_MAX);
    return static_cast<int>(std::min<uint64_t>(budget / slot_size, BCH_CANDIDATE_MAX));
}

// The area for up to BCH_CANDIDATE_MAX candidates, or null: unlike every
// other buffer of the pipeline it may be unavailable, which only ends the
// recovery.
MallocPtr<uint8_t> allocate_candidate_area(uint64_t blob_size, int* slots)
{
    const uint64_t slot = blob_size > 0 ? blob_size : 1;
    *slots = candidate_slots(slot);
    if (*slots == 0)
        return nullptr;
    return MallocPtr<uint8_t>(static_cast<uint8_t*>(std::malloc(slot * static_cast<uint64_t>(*slots))));
}

// Tries the candidates in order; the first with the stored CRC-16 that also
// decompresses to the stored SHA-256 wins.
int try_candidates(const uint8_t* payload, uint64_t payload_size, const BchPoly* poly,
                   const EntryCodingParams& params, bool plain_succeeded, uint16_t plain_crc,
                   Content* content, Crc16Report* report)
{
    int slots = 0;
    MallocPtr<uint8_t> area = allocate_candidate_area(params.blob_size, &slots);
    if (!area)
        return -1;
    int count = bch_candidates(payload, payload_size, params.blob_size, poly, area.get(), slots);
    if (count <= 0) {
        if (plain_succeeded && plain_crc != params.crc16)
            report_crc16_mismatch(report, params.crc16, plain_crc);
        return -1;
    }
    if (count > slots)
        count = slots;
    uint16_t last_crc = 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t* candidate = area.get() + static_cast<uint64_t>(i) * params.blob_size;
        last_crc = crc16_compute(candidate, params.blob_size);
        if (last_crc != params.crc16)
            continue;
        // A candidate with the stored CRC-16 that holds too much content is
        // the blob as stored: the header's size is what disagrees.
        const int status = decompress_and_verify(candidate, params.blob_size, params, nullptr, content);
        if (status == 0 || status == DECODE_TOO_LONG)
            return status;
    }
    if (last_crc != params.crc16)
        report_crc16_mismatch(report, params.crc16, last_crc);
    return -1;
}

int decode_without_bch(const uint8_t* payload, uint64_t payload_size,
                       MallocPtr<uint8_t>* payload_owner, const EntryCodingParams& params,
                       Content* content, Crc16Report* report)
{
    if (payload_size != params.blob_size)
        return -1;
    const uint16_t crc = crc16_compute(payload, payload_size);
    if (crc != params.crc16) {
        report_crc16_mismatch(report, params.crc16, crc);
        return -1;
    }
    return decompress_and_verify(payload, payload_size, params, payload_owner, content);
}

int decode_with_bch(const uint8_t* payload, uint64_t payload_size,
                    const EntryCodingParams& params, Content* content, int32_t* bch_corrected,
                    Crc16Report* report)
{
    const BchPoly* poly = bch_poly_by_id(params.bch_poly_id);
    if (poly == nullptr || bch_encoded_size(params.blob_size, poly) != payload_size)
        return -1;
    MallocPtr<uint8_t> decoded(static_cast<uint8_t*>(alloc_or_die(params.blob_size)));
    int32_t corrected = 0;
    const bool plain_succeeded = bch_decode_parallel(payload, payload_size, params.blob_size, poly,
                                                     decoded.get(), &corrected) == 0;
    const int32_t count = plain_succeeded ? corrected : 0;
    uint16_t plain_crc = 0;
    if (plain_succeeded) {
        plain_crc = crc16_compute(decoded.get(), params.blob_size);
        if (plain_crc == params.crc16) {
            const int status =
                decompress_and_verify(decoded.get(), params.blob_size, params, &decoded, content);
            if (status == 0)
                *bch_corrected = count;
            // A blob that checks out and holds too much content needs no
            // other correction: its header's size is what disagrees.
            if (status == 0 || status == DECODE_TOO_LONG)
                return status;
        }
    }
    // The candidates come from the payload; the plain result is no longer needed.
    decoded.reset();
    const int status = try_candidates(payload, payload_size, poly, params, plain_succeeded,
                                      plain_crc, content, report);
    if (status == 0)
        *bch_corrected = count;
    return status;
}

int bch_decode_stage(const uint8_t* payload, uint64_t payload_size,
                     MallocPtr<uint8_t>* payload_owner, const EntryCodingParams& params,
                     Content* content, int32_t* bch_corrected, Crc16Report* report)
{
    *bch_corrected = 0;
    if (!params.bch_flag)
        return decode_without_bch(payload, payload_size, payload_owner, params, content, report);
    return decode_with_bch(payload, payload_size, params, content, bch_corrected, report);
}

}  // namespace

std::string crc16_report_line(const Crc16Report& report)
{
    if (!report.present)
        return "";
    char line[200];
    if (report.stored == 0)
        std::snprintf(line, sizeof line,
                      "entry CRC16 is 0000 but the decoded blob computes to %04x: this archive "
                      "predates the CRC16 migration, or the data is corrupt; re-create it",
                      report.computed);
    else
        std::snprintf(line, sizeof line, "entry CRC16 mismatch (stored %04x, computed %04x): data corrupt",
                      report.stored, report.computed);
    return line;
}

int decode_entry(const uint8_t* stored, uint64_t stored_size, const EntryCodingParams& params,
                 DecodedEntry* out, Crc16Report* report)
{
    Crc16Report unused;
    if (report == nullptr)
        report = &unused;
    *out = DecodedEntry{};
    *report = Crc16Report{};
    if (params.rs_level < 0 || params.rs_level > MAX_RS_LEVEL || params.sha256 == nullptr)
        return -1;
    if (stored == nullptr && stored_size > 0)
        return -1;
    const int parity = rs_parity_for_level(static_cast<unsigned>(params.rs_level));
    const BchPoly* poly = nullptr;
    if (params.bch_flag) {
        poly = bch_poly_by_id(params.bch_poly_id);
        if (poly == nullptr)
            return -1;
    }
    // Every size below is now bounded by stored_size, bytes really held in
    // memory: the equations only grow, and an overflow never matches.
    const uint64_t payload_size = entry_payload_size(params.blob_size, poly);
    if (stored_size > MAX_IN_MEMORY_SIZE || payload_size == ENTRY_SIZE_INVALID ||
        entry_stored_size(params.blob_size, poly, params.rs_level) != stored_size)
        return -1;

    Content content;
    int32_t rs_corrected = 0;
    int32_t bch_corrected = 0;
    if (parity == 0) {
        const int status = bch_decode_stage(stored, stored_size, nullptr, params, &content,
                                            &bch_corrected, report);
        if (status != 0)
            return status;
    } else {
        MallocPtr<uint8_t> payload(static_cast<uint8_t*>(alloc_or_die(payload_size)));
        int corrected = 0;
        // A block beyond repair fails the entry: uncorrected bytes never reach BCH.
        if (rs_decode_parallel(stored, stored_size, payload_size, parity, payload.get(), &corrected) != 0)
            return -1;
        rs_corrected = corrected;
        const uint8_t* bytes = payload.get();
        const int status = bch_decode_stage(bytes, payload_size, &payload, params, &content,
                                            &bch_corrected, report);
        if (status != 0)
            return status;
    }
    out->content = std::move(content.data);
    out->blob = std::move(content.blob);
    out->length = content.length;
    out->rs_corrected = rs_corrected;
    out->bch_corrected = bch_corrected;
    return 0;
}
