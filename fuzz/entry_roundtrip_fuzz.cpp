// encode_entry then decode_entry with settings drawn from the input: the
// content must come back exactly. Then the stored data is damaged at
// input-chosen places: decoding may fail, but success must give the original.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/entry_coding.h"
#include "codec/entry_codec.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    silence_program_output();
    FuzzInput input{data, size};
    EncodeSettings settings;
    settings.level = input.take_u8() % 4;  // higher levels only cost time here
    settings.rs_level = input.take_u8() % 5;
    static const int t_values[] = {0, 1, 2, 4, 8, 16, 32};
    settings.bch_t = t_values[input.take_u8() % 7];
    uint8_t pin = input.take_u8();
    if (pin >= 200)
        settings.pinned_poly = bch_poly_by_id(static_cast<uint16_t>(1 + pin % 40));
    uint8_t flip_count = input.take_u8() % 8;
    std::vector<uint32_t> flips;
    for (int i = 0; i < flip_count; ++i)
        flips.push_back(input.take_u32());

    EncodedEntry encoded;
    if (encode_entry(input.data, input.size, settings, &encoded) != 0)
        std::abort();
    // Decoded as extraction does, from the header creation would write: the
    // content may be exactly as long as the header says.
    EntryRecord header;
    set_coding_fields(&header, encoded, settings.rs_level);
    const EntryCodingParams params = coding_params_of(header);

    DecodedEntry decoded;
    if (decode_entry(encoded.stored.get(), encoded.stored_size, params, &decoded) != 0 ||
        decoded.length != input.size ||
        (input.size && std::memcmp(decoded.content.get(), input.data, input.size)) ||
        decoded.rs_corrected != 0 || decoded.bch_corrected != 0)
        std::abort();
    decoded.content.reset();

    if (encoded.stored_size > 0 && !flips.empty()) {
        for (uint32_t flip : flips) {
            uint64_t bit = flip % (encoded.stored_size * 8);
            encoded.stored.get()[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
        DecodedEntry damaged;
        if (decode_entry(encoded.stored.get(), encoded.stored_size, params, &damaged) == 0 &&
            (damaged.length != input.size ||
             (input.size && std::memcmp(damaged.content.get(), input.data, input.size))))
            std::abort();
    }
    return 0;
}
