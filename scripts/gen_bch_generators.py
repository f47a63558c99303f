#!/usr/bin/env python3
"""Prints the BCH catalogue rows and the packed generator table as C++ data.

Run once; its output was pasted into src/bch/bch_tables.cpp. The generator of
the code (m, t) is the product of the distinct minimal polynomials over GF(2)
of alpha, alpha^3, ..., alpha^(2t-1), alpha being a root of the primitive
polynomial of GF(2^m). Packing: coefficient of x^i in bit (i % 8) of byte
i // 8, floor(P / 8) + 1 bytes per code, codes back to back in id order.

Usage: python3 scripts/gen_bch_generators.py > generated.txt
"""

PRIM = {
    7: 0xEF, 8: 0x12B, 9: 0x3E3, 10: 0x74D, 11: 0xE27, 12: 0x1745,
    13: 0x294B, 14: 0x4627, 15: 0xB3D7, 16: 0x15FBD, 17: 0x311AD,
    18: 0x4F0CF, 19: 0xA4DD5, 20: 0x170A57, 21: 0x3D4FD9, 22: 0x45DF9D,
}


def allowed_t(m):
    if m <= 8:
        return [1, 2]
    if m == 9:
        return [1, 2, 4]
    if m == 10:
        return [1, 2, 4, 8]
    if m == 11:
        return [1, 2, 4, 8, 16]
    return [1, 2, 4, 8, 16, 32]


def gf_mul(a, b, m, prim):
    product = 0
    while b:
        if b & 1:
            product ^= a
        b >>= 1
        a <<= 1
        if a >> m:
            a ^= prim
    return product


def gf_pow_alpha(e, m, prim):
    result, base = 1, 2
    while e:
        if e & 1:
            result = gf_mul(result, base, m, prim)
        base = gf_mul(base, base, m, prim)
        e >>= 1
    return result


def minimal_poly(s, m, prim):
    """Minimal polynomial of alpha^s as an int (bit i = coefficient of x^i)."""
    n = (1 << m) - 1
    coset, e = [], s % n
    while e not in coset:
        coset.append(e)
        e = (e * 2) % n
    coeffs = [1]  # GF(2^m) coefficients, index = degree
    for e in coset:
        beta = gf_pow_alpha(e, m, prim)
        shifted = [0] + coeffs
        for i, c in enumerate(coeffs):
            shifted[i] ^= gf_mul(c, beta, m, prim)
        coeffs = shifted
    value = 0
    for i, c in enumerate(coeffs):
        assert c in (0, 1), "minimal polynomial must have binary coefficients"
        value |= c << i
    return value


def clmul(a, b):
    product = 0
    while b:
        if b & 1:
            product ^= a
        b >>= 1
        a <<= 1
    return product


def main():
    rows, packed = [], []
    for m in range(7, 23):
        for t in allowed_t(m):
            minimals = []
            for s in range(1, 2 * t, 2):
                p = minimal_poly(s, m, PRIM[m])
                if p not in minimals:
                    minimals.append(p)
            g = 1
            for p in minimals:
                g = clmul(g, p)
            parity = m * t
            assert g.bit_length() - 1 == parity
            gen_bytes = parity // 8 + 1
            rows.append((len(rows) + 1, m, t, parity, (1 << m) - 1, gen_bytes, len(packed)))
            packed.extend(g.to_bytes(gen_bytes, "little"))
    assert len(packed) == 1613
    print("// id, m, t, P, n, gen_bytes, gen_offset")
    for r in rows:
        print("    {%d, %d, %d, %d, %d, %d, %d}," % r)
    print("// generators")
    for r in rows:
        _, m, t, _, _, gen_bytes, offset = r
        chunk = packed[offset:offset + gen_bytes]
        print("    // id %04x (m %d, t %d)" % (r[0], m, t))
        for i in range(0, len(chunk), 12):
            print("    " + " ".join("0x%02X," % b for b in chunk[i:i + 12]))


if __name__ == "__main__":
    main()
