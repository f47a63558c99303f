// GF(256) arithmetic for checking the Reed-Solomon codec and its kernels:
// the field of x^8 + x^4 + x^3 + x^2 + 1 (0x11D), computed by shift and
// reduce and by search, independent of the codec's tables.
#pragma once

#include <cstdint>
#include <vector>

inline uint8_t ref_mul(uint8_t a, uint8_t b)
{
    unsigned product = 0, x = a;
    for (unsigned y = b; y != 0; y >>= 1) {
        if (y & 1)
            product ^= x;
        x <<= 1;
        if (x & 0x100)
            x ^= 0x11D;
    }
    return static_cast<uint8_t>(product);
}

// alpha^e with alpha = 2.
inline uint8_t ref_pow2(int e)
{
    uint8_t v = 1;
    for (int i = 0; i < e; ++i)
        v = ref_mul(v, 2);
    return v;
}

// The b with a * b = 1; 0 for a = 0.
inline uint8_t ref_inverse(uint8_t a)
{
    for (int b = 1; b < 256; ++b)
        if (ref_mul(a, static_cast<uint8_t>(b)) == 1)
            return static_cast<uint8_t>(b);
    return 0;
}

// The polynomial coef[0] + coef[1] x + ... at x, by Horner.
inline uint8_t ref_eval(const uint8_t* coef, int count, uint8_t x)
{
    uint8_t acc = 0;
    for (int i = count - 1; i >= 0; --i)
        acc = static_cast<uint8_t>(ref_mul(acc, x) ^ coef[i]);
    return acc;
}

// c(alpha^i) = 0 for i < parity, by Horner over the word (first byte the
// highest coefficient).
inline bool ref_is_codeword(const std::vector<uint8_t>& w, int parity)
{
    uint8_t root = 1;
    for (int i = 0; i < parity; ++i) {
        uint8_t acc = 0;
        for (uint8_t byte : w)
            acc = static_cast<uint8_t>(byte ^ ref_mul(acc, root));
        if (acc != 0)
            return false;
        root = ref_mul(root, 2);
    }
    return true;
}
