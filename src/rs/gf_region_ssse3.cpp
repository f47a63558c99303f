// The region multiply-add in 16-byte SSSE3 registers, chosen at run time.
#if defined(__x86_64__)

#include <immintrin.h>

#include "rs/rs_internal.h"
#include "util/simd_target.h"

ULVAR_TARGET_PUSH("ssse3")

void gf_region_ssse3(uint8_t* dst, const uint8_t* src, std::size_t length, const uint8_t* low,
                     const uint8_t* high)
{
    // A 16-byte table fills the register exactly, so no broadcast is needed, and the tables may
    // lie at any address.
    const __m128i table_low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
    const __m128i table_high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high));
    const __m128i mask = _mm_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        // A byte 0x53 gives table_low[3] ^ table_high[5]. The mask after the shift drops the bits
        // that came from the neighbouring byte of the 16-bit lane.
        const __m128i product =
            _mm_xor_si128(_mm_shuffle_epi8(table_low, _mm_and_si128(s, mask)),
                          _mm_shuffle_epi8(table_high, _mm_and_si128(_mm_srli_epi16(s, 4), mask)));
        __m128i* d = reinterpret_cast<__m128i*>(dst + i);
        _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), product));
    }
    // With length 40, two rounds cover 32 bytes and 8 are left for this call.
    gf_region_portable(dst + i, src + i, length - i, low, high);
}

ULVAR_TARGET_POP()

#endif
