// Encoding side of the entry pipeline and the size equations shared with the
// decoder. Layers run innermost first: SHA-256, lzip or store, CRC-16, BCH,
// Reed-Solomon. The content is compressed (members in parallel) into a blob
// held in memory or spooled; the outer layers then run window by window
// (stored_stream.h), so no layer ever holds a large entry whole.
#include "codec/entry_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "codec/lz_stage.h"
#include "codec/sha256.h"
#include "rs/rs.h"
#include "util/alloc.h"
#include "util/byte_buffer.h"
#include "util/open_file.h"
#include "util/spool.h"
#include "util/thread_pool.h"

// An entry is encoded by first compressing the content and then, unless the blob came out smaller,
// encoding the content itself. A file goes through compress_file, which keeps a queue of members
// being compressed and spools them in reading order; content in memory is compressed in one call.
// Either way the result becomes a BlobInput, a memory block or a read callback, and
// encode_stored_stream passes its stored form to the caller's sink. encode_entry wraps this with a
// sink that gathers the bytes in one buffer. The size functions give the same layers' sizes by
// arithmetic alone.
static_assert(sizeof(std::size_t) == sizeof(uint64_t), "entry sizes are 64-bit in memory");

namespace {

constexpr int MAX_LEVEL = 9;
constexpr int MAX_RS_LEVEL = 4;

// One member on its way: its input and, once its task has run, its output.
struct MemberSlot {
    MallocPtr<uint8_t> input;
    uint64_t length = 0;
    ByteBuffer output = {};
    // Written by the member's task, so it may be read only after wait_task.
    bool ok = false;
    TaskHandle task;
};

// Compresses the file as members of twice the dictionary size, several at
// a time, into the spool in order, hashing the content as it is read.
StreamStatus compress_file(int fd, int level, const EntryStreamLimits& limits, void (*progress)(uint64_t),
                           Spool* spool, uint8_t sha256[SHA256_DIGEST_SIZE], uint64_t* orig_size, int* error)
{
    const uint64_t span = lz_member_span(level);
    // One span is the input buffer; the second leaves room for the member's output.
    const uint64_t per_member = 2 * span + lz_encoder_memory(level);
    const uint64_t room = limits.memory > limits.spool_memory ? limits.memory - limits.spool_memory : 0;
    // At least one member runs even when room is too small for it, so a tight limit slows the work
    // but never stops it. With room for 8 members and 4 threads, 4 are in flight.
    const uint64_t in_flight = std::clamp<uint64_t>(room / per_member, 1, thread_count());
    Sha256Context sha;
    sha256_init(&sha);
    // Running tasks hold pointers to their slots. A deque keeps the other elements in place when
    // one is added at the back or removed from the front; a vector could move them.
    std::deque<MemberSlot> slots;
    StreamStatus status = StreamStatus::ok;
    // Waits even after a failure, because the task still writes into the slot. Only the first
    // failure is kept, and later outputs are then dropped instead of spooled.
    auto collect_oldest = [&] {
        MemberSlot& slot = slots.front();
        wait_task(slot.task);
        if (status == StreamStatus::ok && !slot.ok)
            status = StreamStatus::encode_failed;
        if (status == StreamStatus::ok && !spool->append(slot.output.data.get(), slot.output.length)) {
            *error = spool->error();
            status = StreamStatus::spool_failed;
        }
        byte_buffer_free(&slot.output);
        slots.pop_front();
    };
    uint64_t offset = 0;
    bool end = false;
    while (status == StreamStatus::ok && !end) {
        if (slots.size() == in_flight)
            collect_oldest();
        if (status != StreamStatus::ok)
            break;
        MemberSlot& slot = slots.emplace_back();
        slot.input.reset(static_cast<uint8_t*>(alloc_or_die(span)));
        if (!read_fully_at(fd, offset, slot.input.get(), span, &slot.length)) {
            *error = errno;
            status = StreamStatus::read_failed;
            // No task was started for this slot, so it must not reach the final drain as a member.
            slots.pop_back();
            break;
        }
        // An empty read after the first member ends the content; an empty
        // file is still one (empty) member.
        if (slot.length == 0 && offset > 0) {
            slots.pop_back();
            break;
        }
        // A short read marks the last member. With a span of 8 MiB, 20 MiB gives members of 8, 8
        // and 4; 16 MiB gives 8 and 8, then an empty read that is dropped.
        end = slot.length < span;
        // Hashed before the task starts, since the task frees the input, and on the reading
        // thread, so the bytes enter the digest in file order.
        sha256_update(&sha, slot.input.get(), slot.length);
        offset += slot.length;
        MemberSlot* job = &slot;
        // Each member tells its progress as it goes, so that one large file
        // shows movement from the start, not only once members are whole.
        slot.task = start_task([job, level, progress] {
            byte_buffer_init(&job->output);
            job->ok = lz_compress_member(job->input.get(), job->length, level, &job->output, progress);
            job->input.reset();
        });
    }
    // Every way out of the loop comes through here: no task may outlive the slots, which belong to
    // this call.
    while (!slots.empty())
        collect_oldest();
    sha256_final(&sha, sha256);
    *orig_size = offset;
    return status;
}

BlobInput file_input(int fd)
{
    BlobInput input;
    input.read = [fd](uint64_t offset, uint8_t* out, uint64_t count, uint64_t* got) {
        return read_fully_at(fd, offset, out, count, got);
    };
    return input;
}

// The input points into the spool or refers to it, so the spool must outlive it.
BlobInput spool_input(const Spool& spool)
{
    BlobInput input;
    if (spool.memory() != nullptr || spool.size() == 0) {
        input.memory = spool.memory();
        input.size = spool.size();
        static const uint8_t nothing = 0;
        // A non-null memory pointer is what marks an input as held in memory, so an empty one
        // borrows the address of a static byte that is never read.
        if (input.memory == nullptr)
            input.memory = &nothing;
        return input;
    }
    input.read = [&spool](uint64_t offset, uint8_t* out, uint64_t count, uint64_t* got) {
        const uint64_t size = spool.size();
        *got = offset < size ? std::min(count, size - offset) : 0;
        return spool.read(offset, out, *got);
    };
    return input;
}

// Null bytes are valid only with size 0, as the substitute is a single byte.
BlobInput memory_input(const uint8_t* bytes, uint64_t size)
{
    static const uint8_t nothing = 0;
    BlobInput input;
    input.memory = bytes != nullptr ? bytes : &nothing;
    input.size = size;
    return input;
}

// Sets what both ways of encoding share. The stored bytes have gone to the sink, so stored stays
// null; size, level and digest of the content are left to the caller.
void fill_result(const StoredFacts& facts, EncodedEntry* out)
{
    out->stored.reset();
    out->stored_size = facts.stored_size;
    out->blob_size = facts.blob_size;
    out->bch_poly_id = facts.poly != nullptr ? facts.poly->id : 0;
    out->bch_applied = facts.poly != nullptr;
    out->crc16 = facts.crc16;
}

}  // namespace

// True with *got below count means the content ended; on false *got is 0 and the caller takes the
// reason from errno. It moves the descriptor's offset, so two threads must not read through the
// same fd at once.
bool read_fully_at(int fd, uint64_t offset, uint8_t* out, uint64_t count, uint64_t* got)
{
    *got = 0;
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return false;
    const int64_t n = read_up_to(fd, out, count);
    if (n < 0)
        return false;
    *got = static_cast<uint64_t>(n);
    return true;
}

// *out is filled only on success, but after a failure the sink may already have received part of
// the data.
StreamStatus encode_entry_stream(const EntrySource& source, const EncodeSettings& settings,
                                 const EntryStreamLimits& limits, const StoredSink& sink,
                                 EncodedEntry* out, int* error)
{
    *out = EncodedEntry{};
    *error = 0;
    if (settings.rs_level < 0 || settings.rs_level > MAX_RS_LEVEL || settings.level < 0 ||
        settings.level > MAX_LEVEL)
        return StreamStatus::encode_failed;
    StoredFacts facts;
    if (settings.level != 0) {
        uint8_t digest[SHA256_DIGEST_SIZE];
        uint64_t orig_size = 0;
        StreamStatus status = StreamStatus::ok;
        MallocPtr<uint8_t> packed;
        Spool spool(limits.spool_memory);
        BlobInput blob;
        if (source.memory != nullptr || source.fd < 0) {
            orig_size = source.size;
            sha256_compute(source.memory, source.size, digest);
            uint64_t length = 0;
            if (lz_compress_buffer(source.memory, source.size, settings.level, &packed, &length) != 0)
                return StreamStatus::encode_failed;
            blob = memory_input(packed.get(), length);
        } else {
            status = compress_file(source.fd, settings.level, limits, settings.compress_progress, &spool, digest,
                                   &orig_size, error);
            if (status != StreamStatus::ok)
                return status;
            blob = spool_input(spool);
        }
        // A blob read through the callback carries no size here, so the spool supplies it.
        const uint64_t blob_size = blob.memory != nullptr ? blob.size : spool.size();
        // A tie counts as no gain: 1000 bytes packed to 999 stay compressed, packed to 1000 they
        // are stored. Nothing has reached the sink yet, so falling through needs no undoing.
        if (blob_size < orig_size) {
            status = encode_stored_stream(blob, settings, false, sink, &facts);
            *error = facts.error;
            if (status != StreamStatus::ok)
                return status;
            fill_result(facts, out);
            out->orig_size = orig_size;
            out->level_used = settings.level;
            std::memcpy(out->sha256, digest, sizeof out->sha256);
            return StreamStatus::ok;
        }
    }
    // Stored: the blob is the content, read (again) from its start.
    const BlobInput content = source.memory != nullptr || source.fd < 0
                                  ? memory_input(source.memory, source.size)
                                  : file_input(source.fd);
    StreamStatus status = encode_stored_stream(content, settings, true, sink, &facts);
    *error = facts.error;
    if (status != StreamStatus::ok)
        return status;
    fill_result(facts, out);
    // Size and digest both come from this pass, not from the compression attempt, so they describe
    // the bytes just encoded.
    out->orig_size = facts.blob_size;
    out->level_used = 0;
    std::memcpy(out->sha256, facts.sha256, sizeof out->sha256);
    return StreamStatus::ok;
}

uint64_t entry_payload_size(uint64_t blob_size, const BchPoly* poly)
{
    if (poly == nullptr)
        return blob_size;
    return bch_encoded_size(blob_size, poly);  // saturates at UINT64_MAX
}

uint64_t entry_stored_size(uint64_t blob_size, const BchPoly* poly, int rs_level)
{
    if (rs_level < 0 || rs_level > MAX_RS_LEVEL)
        return ENTRY_SIZE_INVALID;
    const uint64_t payload_size = entry_payload_size(blob_size, poly);
    // Must be tested before the Reed-Solomon equation, which would otherwise be given the sentinel
    // as a real size. Its own overflow already equals the sentinel.
    if (payload_size == ENTRY_SIZE_INVALID)
        return ENTRY_SIZE_INVALID;
    const int parity = rs_parity_for_level(static_cast<unsigned>(rs_level));
    if (parity == 0)
        return payload_size;
    return rs_encoded_size(payload_size, parity);  // saturates at UINT64_MAX
}

int encode_entry(const uint8_t* content, uint64_t length, const EncodeSettings& settings,
                 EncodedEntry* out)
{
    *out = EncodedEntry{};
    ByteBuffer stored;
    byte_buffer_init(&stored);
    EntrySource source;
    source.memory = content;
    source.size = length;
    EntryStreamLimits limits;
    limits.spool_memory = UINT64_MAX;  // the content is in memory already
    auto keep = [&stored](const uint8_t* bytes, uint64_t count) {
        byte_buffer_append(&stored, bytes, count);
        return true;
    };
    EncodedEntry result;
    int error = 0;
    if (encode_entry_stream(source, settings, limits, keep, &result, &error) != StreamStatus::ok) {
        byte_buffer_free(&stored);
        return -1;
    }
    // The sink may have received nothing, as for empty content; one allocated byte keeps the
    // promise that stored is never null.
    if (stored.data == nullptr)
        stored.data.reset(static_cast<uint8_t*>(alloc_or_die(1)));
    *out = std::move(result);
    // Has to follow the move of result, whose own stored is null and would otherwise replace the
    // buffer.
    out->stored = std::move(stored.data);
    return 0;
}
