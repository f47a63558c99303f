#include "codec/crc_fold.h"

#include "util/cpu_features.h"
#include "util/simd_target.h"

namespace {

// x^d mod P for CRC-16's generator (x^16 + x^12 + x^5 + 1).
constexpr uint64_t crc16_xpow(int d)
{
    uint32_t r = 1;
    for (int i = 0; i < d; ++i) {
        r <<= 1;
        if (r & 0x10000u)
            r ^= 0x11021u;
    }
    return r;
}

// CRC-32 is bit-reflected: byte 0's lowest bit is the highest power. The
// fold constant for a distance is x^d mod P reflected in 32 bits and shifted
// up by one, since the carry-less product of two reflected operands is the
// reflected product one place down.
constexpr uint64_t crc32_xpow_reflected(int d)
{
    uint64_t r = 1;
    for (int i = 0; i < d; ++i) {
        r <<= 1;
        if (r >> 32)
            r ^= 0x104C11DB7u;
    }
    uint64_t reflected = 0;
    for (int bit = 0; bit < 32; ++bit)
        if (r >> bit & 1)
            reflected |= uint64_t{1} << (31 - bit);
    return reflected << 1;
}

// Constants for folding a piece D bits forward: {low half, high half}. In
// the reflected CRC-32 the low half is the earlier, higher-power one.
struct Fold {
    uint64_t low;
    uint64_t high;
};
constexpr Fold crc32_fold(int distance)
{
    return {crc32_xpow_reflected(distance + 32), crc32_xpow_reflected(distance - 32)};
}
constexpr Fold crc16_fold(int distance)
{
    return {crc16_xpow(distance), crc16_xpow(distance + 64)};
}

struct FoldSet {
    Fold by128, by512, by2048;
};
constexpr FoldSet CRC32_FOLDS{crc32_fold(128), crc32_fold(512), crc32_fold(2048)};
constexpr FoldSet CRC16_FOLDS{crc16_fold(128), crc16_fold(512), crc16_fold(2048)};

// The well-known constants of the 4 x 128-bit and 128-bit folds.
static_assert(crc32_fold(512).low == 0x154442bd4u && crc32_fold(512).high == 0x1c6e41596u);
static_assert(crc32_fold(128).low == 0x1751997d0u && crc32_fold(128).high == 0x0ccaa009eu);

}  // namespace

#if defined(__x86_64__)

#include <immintrin.h>

ULVAR_TARGET_PUSH("pclmul,ssse3,sse4.1")

namespace {

inline __m128i constant(Fold f)
{
    return _mm_set_epi64x(static_cast<long long>(f.high), static_cast<long long>(f.low));
}

inline __m128i fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// CRC-16 runs most significant bit first: each 16-byte piece is loaded with
// its bytes reversed, so that byte 0 is the register's top.
template <bool Reversed>
inline __m128i load(const uint8_t* p)
{
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (Reversed)
        return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    else
        return x;
}

// One 128-bit piece x congruent to everything before p: fold in the whole
// pieces left, then the tables take x's bytes (in message order) and the tail.
uint32_t finish32(__m128i x, const uint8_t* p, uint64_t length)
{
    const __m128i k = constant(CRC32_FOLDS.by128);
    for (; length >= 16; p += 16, length -= 16)
        x = _mm_xor_si128(fold(x, k), load<false>(p));
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), x);
    return crc32_update_portable(crc32_update_portable(0, bytes, 16), p, length);
}

uint16_t finish16(__m128i x, const uint8_t* p, uint64_t length)
{
    const __m128i k = constant(CRC16_FOLDS.by128);
    for (; length >= 16; p += 16, length -= 16)
        x = _mm_xor_si128(fold(x, k), load<true>(p));
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes),
                    _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
    return crc16_update_portable(crc16_update_portable(0, bytes, 16), p, length);
}

// Four pieces of 16 bytes side by side, each folded 512 bits forward per
// step, then folded into one. The register enters as an XOR into the
// message's first bytes, where it has the same effect.
template <bool Reversed>
__m128i fold_by_four(__m128i first, const uint8_t*& p, uint64_t& length, const FoldSet& folds)
{
    __m128i x0 = _mm_xor_si128(load<Reversed>(p), first);
    __m128i x1 = load<Reversed>(p + 16);
    __m128i x2 = load<Reversed>(p + 32);
    __m128i x3 = load<Reversed>(p + 48);
    p += 64;
    length -= 64;
    const __m128i k4 = constant(folds.by512);
    for (; length >= 64; p += 64, length -= 64) {
        x0 = _mm_xor_si128(fold(x0, k4), load<Reversed>(p));
        x1 = _mm_xor_si128(fold(x1, k4), load<Reversed>(p + 16));
        x2 = _mm_xor_si128(fold(x2, k4), load<Reversed>(p + 32));
        x3 = _mm_xor_si128(fold(x3, k4), load<Reversed>(p + 48));
    }
    const __m128i k1 = constant(folds.by128);
    __m128i x = _mm_xor_si128(fold(x0, k1), x1);
    x = _mm_xor_si128(fold(x, k1), x2);
    return _mm_xor_si128(fold(x, k1), x3);
}

}  // namespace

uint32_t crc32_update_pclmul(uint32_t reg, const uint8_t* p, uint64_t length)
{
    if (length < 64)
        return crc32_update_portable(reg, p, length);
    const __m128i x = fold_by_four<false>(_mm_cvtsi32_si128(static_cast<int>(reg)), p, length, CRC32_FOLDS);
    return finish32(x, p, length);
}

uint16_t crc16_update_pclmul(uint16_t reg, const uint8_t* p, uint64_t length)
{
    if (length < 64)
        return crc16_update_portable(reg, p, length);
    const __m128i first = _mm_set_epi64x(static_cast<long long>(uint64_t{reg} << 48), 0);
    const __m128i x = fold_by_four<true>(first, p, length, CRC16_FOLDS);
    return finish16(x, p, length);
}

ULVAR_TARGET_POP()

ULVAR_TARGET_PUSH("pclmul,ssse3,sse4.1,avx2,avx512f,avx512bw,avx512vl,vpclmulqdq")

namespace {

// Built from 64-bit halves rather than by broadcast or extract
// intrinsics, which read an undefined register (and warn).
inline __m512i constant512(Fold f)
{
    const long long low = static_cast<long long>(f.low);
    const long long high = static_cast<long long>(f.high);
    return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

inline __m512i fold512(__m512i x, __m512i k)
{
    return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11));
}

template <bool Reversed>
inline __m512i load512(const uint8_t* p)
{
    const __m512i x = _mm512_loadu_si512(p);
    if constexpr (Reversed)
        return _mm512_shuffle_epi8(x, constant512(Fold{0x08090a0b0c0d0e0full, 0x0001020304050607ull}));
    else
        return x;
}

// Four registers of four 16-byte pieces, each folded 2048 bits forward per
// step; then the registers into one (512 bits apart), its four pieces into
// one (128 bits apart).
template <bool Reversed>
__m128i fold_wide(__m128i first, const uint8_t*& p, uint64_t& length, const FoldSet& folds)
{
    alignas(64) uint64_t entry[8] = {};
    _mm_store_si128(reinterpret_cast<__m128i*>(entry), first);
    __m512i x0 = _mm512_xor_si512(load512<Reversed>(p), _mm512_load_si512(entry));
    __m512i x1 = load512<Reversed>(p + 64);
    __m512i x2 = load512<Reversed>(p + 128);
    __m512i x3 = load512<Reversed>(p + 192);
    p += 256;
    length -= 256;
    const __m512i k16 = constant512(folds.by2048);
    for (; length >= 256; p += 256, length -= 256) {
        x0 = _mm512_xor_si512(fold512(x0, k16), load512<Reversed>(p));
        x1 = _mm512_xor_si512(fold512(x1, k16), load512<Reversed>(p + 64));
        x2 = _mm512_xor_si512(fold512(x2, k16), load512<Reversed>(p + 128));
        x3 = _mm512_xor_si512(fold512(x3, k16), load512<Reversed>(p + 192));
    }
    const __m512i k4 = constant512(folds.by512);
    __m512i x = _mm512_xor_si512(fold512(x0, k4), x1);
    x = _mm512_xor_si512(fold512(x, k4), x2);
    x = _mm512_xor_si512(fold512(x, k4), x3);
    for (; length >= 64; p += 64, length -= 64)
        x = _mm512_xor_si512(fold512(x, k4), load512<Reversed>(p));
    alignas(64) __m128i lanes[4];
    _mm512_store_si512(lanes, x);
    const __m128i k1 = constant(folds.by128);
    __m128i y = _mm_xor_si128(fold(lanes[0], k1), lanes[1]);
    y = _mm_xor_si128(fold(y, k1), lanes[2]);
    return _mm_xor_si128(fold(y, k1), lanes[3]);
}

}  // namespace

uint32_t crc32_update_vpclmul(uint32_t reg, const uint8_t* p, uint64_t length)
{
    if (length < 256)
        return crc32_update_pclmul(reg, p, length);
    const __m128i x = fold_wide<false>(_mm_cvtsi32_si128(static_cast<int>(reg)), p, length, CRC32_FOLDS);
    return finish32(x, p, length);
}

uint16_t crc16_update_vpclmul(uint16_t reg, const uint8_t* p, uint64_t length)
{
    if (length < 256)
        return crc16_update_pclmul(reg, p, length);
    const __m128i first = _mm_set_epi64x(static_cast<long long>(uint64_t{reg} << 48), 0);
    const __m128i x = fold_wide<true>(first, p, length, CRC16_FOLDS);
    return finish16(x, p, length);
}

ULVAR_TARGET_POP()

uint32_t crc_fold_pclmul_features()
{
    return CPU_PCLMUL | CPU_SSSE3 | CPU_SSE41;
}

uint32_t crc_fold_vpclmul_features()
{
    return crc_fold_pclmul_features() | CPU_AVX2 | CPU_AVX512 | CPU_VPCLMUL;
}

#else

uint32_t crc32_update_pclmul(uint32_t reg, const uint8_t* p, uint64_t length)
{
    return crc32_update_portable(reg, p, length);
}
uint16_t crc16_update_pclmul(uint16_t reg, const uint8_t* p, uint64_t length)
{
    return crc16_update_portable(reg, p, length);
}
uint32_t crc32_update_vpclmul(uint32_t reg, const uint8_t* p, uint64_t length)
{
    return crc32_update_portable(reg, p, length);
}
uint16_t crc16_update_vpclmul(uint16_t reg, const uint8_t* p, uint64_t length)
{
    return crc16_update_portable(reg, p, length);
}
// Never available off x86-64.
uint32_t crc_fold_pclmul_features()
{
    return ~0u;
}
uint32_t crc_fold_vpclmul_features()
{
    return ~0u;
}

#endif

Crc32Update crc32_best_update()
{
    static const Crc32Update best = cpu_has(crc_fold_vpclmul_features()) ? crc32_update_vpclmul
                                    : cpu_has(crc_fold_pclmul_features()) ? crc32_update_pclmul
                                                                          : crc32_update_portable;
    return best;
}

Crc16Update crc16_best_update()
{
    static const Crc16Update best = cpu_has(crc_fold_vpclmul_features()) ? crc16_update_vpclmul
                                    : cpu_has(crc_fold_pclmul_features()) ? crc16_update_pclmul
                                                                          : crc16_update_portable;
    return best;
}
