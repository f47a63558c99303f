// rs_decode on damaged codewords. Whatever it accepts must be a real
// codeword within the code's reach of what was received: re-encoding the
// decoded data gives a block that differs from the received one in at most
// P/2 bytes, and the count reported equals that distance.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "rs/rs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FuzzInput input{data, size};
    int parity = 2 * (input.take_u8() % 17);  // 0..32, even
    if (input.size == 0)
        return 0;
    int k = RS_BLOCK_SIZE - parity;
    // Treat the rest as one stored block of d data bytes plus parity.
    if (input.size <= static_cast<std::size_t>(parity))
        return 0;
    std::size_t d = input.size - static_cast<std::size_t>(parity);
    if (parity == 0 || d > static_cast<std::size_t>(k))
        return 0;
    std::vector<uint8_t> out(d);
    int corrected = -1;
    if (rs_decode(input.data, input.size, d, parity, out.data(), &corrected) != 0)
        return 0;
    std::vector<uint8_t> reencoded(d + static_cast<std::size_t>(parity));
    if (rs_encode(out.data(), d, parity, reencoded.data()) != reencoded.size())
        std::abort();
    int distance = 0;
    for (std::size_t i = 0; i < reencoded.size(); ++i)
        distance += reencoded[i] != input.data[i];
    if (distance > parity / 2 || distance != corrected)
        std::abort();
    return 0;
}
