// decode_entry on arbitrary stored data with arbitrary header values. It must
// never crash, never allocate from an unchecked size, never report success
// for content whose SHA-256 differs from the expected one or that is longer
// than the caller accepts, and hand back nothing (counts 0) on failure.
#include <cstdlib>
#include <cstring>

#include "codec/entry_codec.h"
#include "codec/sha256.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    silence_program_output();
    FuzzInput input{data, size};
    EntryCodingParams params;
    uint8_t flags = input.take_u8();
    params.level = flags & 0x0f;
    params.bch_flag = (flags & 0x10) != 0;
    params.rs_level = input.take_u8() % 6;  // 5 is out of range on purpose
    params.bch_poly_id = input.take_u8();
    params.crc16 = input.take_u16();
    uint64_t blob_size = input.take_u32();
    if (flags & 0x20)
        blob_size |= static_cast<uint64_t>(input.take_u32()) << 32;
    params.blob_size = blob_size;
    uint8_t digest[32] = {};
    for (auto& byte : digest)
        byte = input.take_u8();
    params.sha256 = digest;
    // A reader that knows the content length (extraction passes orig_size)
    // bounds the decompression; any value does to exercise that path.
    if (flags & 0x40)
        params.max_content_length = blob_size;

    DecodedEntry decoded;
    decoded.content.reset(static_cast<uint8_t*>(std::malloc(16)));  // must be released and cleared by the call
    decoded.rs_corrected = decoded.bch_corrected = -1;
    if (decode_entry(input.data, input.size, params, &decoded) == 0) {
        uint8_t actual[32];
        sha256_compute(decoded.content.get(), decoded.length, actual);
        if (std::memcmp(actual, digest, 32) != 0 || decoded.length > params.max_content_length ||
            decoded.rs_corrected < 0 || decoded.bch_corrected < 0)
            std::abort();
    } else if (decoded.content != nullptr || decoded.length != 0 || decoded.rs_corrected != 0 ||
               decoded.bch_corrected != 0) {
        std::abort();  // a failure hands back nothing
    }
    return 0;
}
