#!/usr/bin/env python3
"""Decode pathologies of the BCH layer beside their benign twins, end to end.

    bench/bch_pathologies.py [--binary build/ulvar] [--runs 5] [--errors 32]
                             [--compare OTHER_ULVAR]

Builds each archive pair in a temporary directory, then times `ulvar -t` on
both members of a pair, interleaved, and prints the median times, their ratio
and the verdicts (exit status). Machines are shared and noisy: read the
ratios, not the absolute times. With --compare, every archive is also tested
once with the other binary (an older build, say), and the exit status,
standard output and standard error of the two must be identical.

swapped codeword: one stored entry of three m = 22, t = 32 codewords
  (poly=82, -0, -r 0, so that the BCH layer sees every damaged bit) with
  --errors flipped bits in codewords 0 and 2. The benign twin decodes them;
  in the pathology codeword 1 is replaced by codeword 1 of another archive,
  a valid codeword with other data: the plain decode "succeeds", the CRC-16
  fails, and the candidate search runs over every codeword before the entry
  is declared unrecoverable (status 3).

alternating fields: 200 tiny damaged entries whose codes alternate between
  m = 22 (poly=80) and m = 21 (poly=74), against the same 200 entries all at
  m = 22. Every entry needs the field tables of its m.
"""
import argparse
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ENTRY_HEADER = 82
ARCHIVE_HEADER = 16


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def create(binary, source, archive, poly):
    r = run([binary, "-c", "-0", "-r", "0", "-y", f"poly={poly}", source, archive])
    if r.returncode != 0:
        sys.exit(f"creating {archive} failed: {r.stderr.decode()}")


def entries(data):
    """(offset of the entry, offset of its stored data, stored size) of every entry."""
    out = []
    pos = ARCHIVE_HEADER
    while pos + 2 < len(data):
        path_length = struct.unpack_from("<H", data, pos)[0]
        stored_size = struct.unpack_from("<Q", data, pos + 14)[0]
        start = pos + ENTRY_HEADER + path_length
        out.append((pos, start, stored_size))
        pos = start + stored_size
    return out


def flip(buf, base, bit):
    buf[base + bit // 8] ^= 0x80 >> (bit % 8)


def swapped_codeword_pair(binary, work, errors):
    m, t = 22, 32
    n = (1 << m) - 1
    P = m * t
    k = (n - P) // 8
    pb = (P + 7) // 8
    size = 2 * k + k // 2
    rng = random.Random(16)
    paths = []
    for name in ("a", "b"):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))
        create(binary, path, path + ".ulvr", 82)
        paths.append(path + ".ulvr")
    a = bytearray(open(paths[0], "rb").read())
    b = open(paths[1], "rb").read()
    (_, start_a, stored_a), = entries(a)
    (_, start_b, _), = entries(b)
    assert stored_a == size + 3 * pb
    for q, data_bytes in ((0, k), (2, size - 2 * k)):
        bits = 8 * data_bytes + P
        for e in range(errors):
            flip(a, start_a + q * (k + pb), (bits // errors) * e + rng.randrange(bits // errors))
    benign = os.path.join(work, "swap-benign.ulvr")
    patho = os.path.join(work, "swap-pathology.ulvr")
    open(benign, "wb").write(a)
    cw1 = slice(k + pb, 2 * (k + pb))
    a[start_a + cw1.start:start_a + cw1.stop] = b[start_b + cw1.start:start_b + cw1.stop]
    open(patho, "wb").write(a)
    return patho, benign


def alternating_fields_pair(binary, work):
    rng = random.Random(21)
    tree = os.path.join(work, "tiny")
    os.mkdir(tree)
    for i in range(200):
        with open(os.path.join(tree, f"f{i:03d}"), "wb") as f:
            f.write(rng.randbytes(100))
    wide = os.path.join(work, "tiny22.ulvr")
    narrow = os.path.join(work, "tiny21.ulvr")
    create(binary, tree, wide, 80)
    create(binary, tree, narrow, 74)
    w = open(wide, "rb").read()
    v = open(narrow, "rb").read()
    ew, ev = entries(w), entries(v)
    assert len(ew) == len(ev) == 201  # the directory and its 200 files

    def assemble(pick_narrow):
        out = bytearray(w[:ARCHIVE_HEADER])
        damage = random.Random(5)
        for i, (ow, sw, zw) in enumerate(ew):
            src, (o, s, z) = (v, ev[i]) if pick_narrow(i) else (w, (ow, sw, zw))
            entry = bytearray(src[o:s + z])
            if z > 0:
                data_bits = 8 * 100  # a codeword's data bits: both codes hold 100 bytes in one
                for bit in damage.sample(range(data_bits), 2):
                    flip(entry, s - o, bit)
            out += entry
        out += w[-2:]
        return out

    patho = os.path.join(work, "alternating.ulvr")
    benign = os.path.join(work, "one-field.ulvr")
    open(patho, "wb").write(assemble(lambda i: i % 2 == 1))
    open(benign, "wb").write(assemble(lambda i: False))
    return patho, benign


def timed_test(binary, archive):
    start = time.perf_counter()
    r = run([binary, "-t", archive])
    return time.perf_counter() - start, r.returncode, r.stdout.decode(), r.stderr.decode()


def compare(name, binary, other, pair):
    for label, archive in zip(("pathology", "benign"), pair):
        ours = run([binary, "-t", archive])
        theirs = run([other, "-t", archive])
        same = (ours.returncode, ours.stdout, ours.stderr) == (theirs.returncode, theirs.stdout, theirs.stderr)
        print(f"  {label}: {'same status, stdout and stderr as' if same else 'DIFFERS from'} {other}")
        if not same:
            sys.exit(1)


def measure(name, binary, pair, runs):
    times = {0: [], 1: []}
    verdict = {}
    for _ in range(runs):
        for i, archive in enumerate(pair):
            seconds, status, out, err = timed_test(binary, archive)
            times[i].append(seconds)
            verdict[i] = (status, out.strip().splitlines()[-1] if out.strip() else "", err.strip())
    patho, benign = (statistics.median(times[i]) for i in (0, 1))
    print(f"{name}: pathology {patho * 1000:.1f} ms (status {verdict[0][0]}), "
          f"benign twin {benign * 1000:.1f} ms (status {verdict[1][0]}), ratio {patho / benign:.2f}")
    for i, label in ((0, "pathology"), (1, "benign")):
        status, last, err = verdict[i]
        if last:
            print(f"  {label} stdout, last line: {last}")
        for line in err.splitlines():
            print(f"  {label} stderr: {line}")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(root, "build", "ulvar"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--errors", type=int, default=32, help="bit errors in each damaged m = 22 codeword")
    parser.add_argument("--compare", help="another ulvar binary that must give the same verdicts")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory(prefix="bch-pathologies-") as work:
        pairs = (("swapped codeword", swapped_codeword_pair(binary, work, args.errors)),
                 ("alternating fields", alternating_fields_pair(binary, work)))
        for name, pair in pairs:
            measure(name, binary, pair, args.runs)
            if args.compare:
                compare(name, binary, os.path.abspath(args.compare), pair)


if __name__ == "__main__":
    main()
