// The outer layers of the entry encoder over a blob of any size: CRC-16
// (and SHA-256, when the blob is the content itself), BCH and Reed-Solomon,
// window by window, into a sink.
//
// A window is a whole number of BCH codewords of the code that a blob too
// large for one codeword gets, so each window codes to exactly the bytes the
// whole blob would give there; Reed-Solomon blocks that straddle two windows
// are carried over. The windows move through a short pipeline (read the
// next, hash and BCH-code this one, Reed-Solomon-code the previous one, write
// the one before), each step's pieces run in parallel, and only a few
// windows are held at a time whatever the blob's size.
#pragma once

#include <cstdint>
#include <functional>

#include "bch/bch_catalogue.h"
#include "codec/encode_settings.h"
#include "codec/sha256.h"

// Fills out with up to count bytes of the blob starting at offset and sets
// *got; fewer than count only at the end of the blob. False on a read error
// (errno set).
using BlobRead = std::function<bool(uint64_t offset, uint8_t* out, uint64_t count, uint64_t* got)>;

// Takes the next stored bytes; called in order, never twice at once. False
// stops the encode (errno set).
using StoredSink = std::function<bool(const uint8_t* bytes, uint64_t count)>;

// The blob: all of it in memory, or read through read (its size is then
// learnt at its end).
struct BlobInput {
    const uint8_t* memory = nullptr;
    uint64_t size = 0;  // when memory is set
    BlobRead read;
};

enum class StreamStatus { ok, read_failed, encode_failed, write_failed, spool_failed };

struct StoredFacts {
    uint64_t blob_size = 0;
    uint64_t stored_size = 0;
    const BchPoly* poly = nullptr;  // null without BCH
    uint16_t crc16 = 0;
    uint8_t sha256[SHA256_DIGEST_SIZE] = {};  // of the blob, when asked for
    int error = 0;                            // errno of a read or write failure
};

// The BCH code for a blob of this size under the settings, null without
// BCH; *ok is false when the settings name no code at all.
const BchPoly* choose_bch_code(uint64_t blob_size, const EncodeSettings& settings, bool* ok);

// Codes the blob into the sink. hash_blob: also the SHA-256 of the blob
// (the content, when it is stored). The code follows the settings for the
// blob's size, exactly as for a blob held whole.
StreamStatus encode_stored_stream(const BlobInput& input, const EncodeSettings& settings,
                                  bool hash_blob, const StoredSink& sink, StoredFacts* facts);
