#!/usr/bin/env python3
"""Damage campaign: how much of a damaged archive comes back, and whether
anything wrong is ever reported as OK.

Builds archives of a mixed tree (default settings, and -e 0 -r 0), damages
copies in seeded ways, runs `ulvar -t` and `ulvar -d` on each copy, and
tabulates per damage kind and rate: files restored byte-identical, files
reported unrecoverable (or not restored), files reported OK but wrong (must
be 0), crashes, hangs and writes outside the destination (all must be 0).

Usage: bench/corruption_campaign.py [--ulvar build/ulvar] [--seeds N]
Exit status 1 when any must-be-zero column is not zero.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = 120


def make_tree(root, rng):
    os.makedirs(os.path.join(root, "tree", "docs", "deep", "er"))
    os.makedirs(os.path.join(root, "tree", "empty-dir"))
    os.makedirs(os.path.join(root, "tree", "bin"))
    words = [b"lorem", b"ipsum", b"dolor", b"archive", b"damage", b"survive", b"\n"]
    files = {}
    def put(rel, data):
        path = os.path.join(root, "tree", rel)
        with open(path, "wb") as f:
            f.write(data)
        files["tree/" + rel] = data
    put("empty.txt", b"")
    put("one.txt", b"x")
    for i in range(6):
        put("docs/text%d.txt" % i, b" ".join(rng.choice(words) for _ in range(rng.randint(50, 40000))))
    put("docs/deep/er/note.md", b"# note\n" * 300)
    for i in range(4):
        put("bin/blob%d.bin" % i, rng.randbytes(rng.randint(100, 60000)))
    put("bin/large.bin", rng.randbytes(1_300_000))       # several m = 22 codewords
    put("bin/large.txt", b"".join(rng.choice(words) for _ in range(400_000)))
    return files


def run(cmd, cwd=None):
    try:
        p = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=TIMEOUT)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return "hang", "", ""


def damage(data, kind, rate, rng):
    data = bytearray(data)
    n = len(data)
    if kind == "bitflip":
        for _ in range(max(1, int(n * 8 * rate))):
            bit = rng.randrange(n * 8)
            data[bit // 8] ^= 0x80 >> (bit % 8)
    elif kind == "overwrite":
        for _ in range(max(1, int(n * rate))):
            data[rng.randrange(n)] = rng.randrange(256)
    elif kind == "burst":
        for _ in range(int(rate)):
            length = rng.randint(1, 64)
            start = rng.randrange(max(1, n - length))
            for i in range(start, min(n, start + length)):
                data[i] = rng.randrange(256)
    elif kind == "zero-page":
        for _ in range(int(rate)):
            start = rng.randrange(max(1, n - 4096))
            data[start:start + 4096] = bytes(len(data[start:start + 4096]))
    elif kind == "truncate":
        data = data[:rng.randrange(16, n)]
    elif kind == "header":
        # The archive header and the first entry headers live in the first bytes.
        for _ in range(int(rate)):
            data[rng.randrange(min(n, 400))] ^= 1 << rng.randrange(8)
    return bytes(data)


KINDS = [("bitflip", 1e-6), ("bitflip", 1e-5), ("bitflip", 1e-4), ("bitflip", 1e-3),
         ("overwrite", 1e-4), ("overwrite", 1e-3), ("overwrite", 1e-2),
         ("burst", 1), ("burst", 8), ("burst", 64),
         ("zero-page", 1), ("zero-page", 4),
         ("truncate", 1), ("header", 1), ("header", 4)]


def outside_writes(sandbox):
    found = []
    for entry in os.listdir(sandbox):
        if entry not in ("dest", "arc.ulvr"):
            found.append(entry)
    return found


def trial(ulvar, archive_bytes, files, kind, rate, seed, work):
    rng = random.Random(seed)
    sandbox = tempfile.mkdtemp(dir=work)
    arc = os.path.join(sandbox, "arc.ulvr")
    with open(arc, "wb") as f:
        f.write(damage(archive_bytes, kind, rate, rng))
    result = {"identical": 0, "unrecoverable": 0, "wrong_ok": 0, "crash": 0, "hang": 0, "outside": 0}
    status_t, out_t, _ = run([ulvar, "-t", arc])
    dest = os.path.join(sandbox, "dest")
    status_d, out_d, _ = run([ulvar, "-d", "-y", arc, dest])
    for status in (status_t, status_d):
        if status == "hang":
            result["hang"] += 1
        elif status not in (0, 2, 3):
            result["crash"] += 1
    ok_t = set(re.findall(r"^  (.*) OK", out_t, re.M))
    for rel, original in files.items():
        path = os.path.join(dest, rel)
        restored = None
        if os.path.isfile(path):
            with open(path, "rb") as f:
                restored = f.read()
        if restored == original:
            result["identical"] += 1
        elif restored is not None:
            result["wrong_ok"] += 1
        else:
            result["unrecoverable"] += 1
        # -t must not call a file OK that -d could not restore exactly.
        if rel in ok_t and restored != original:
            result["wrong_ok"] += 1
    result["outside"] = len(outside_writes(sandbox))
    shutil.rmtree(sandbox, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--ulvar", default=os.path.join(here, "..", "build", "ulvar"))
    parser.add_argument("--seeds", type=int, default=5)
    args = parser.parse_args()
    ulvar = os.path.abspath(args.ulvar)
    work = tempfile.mkdtemp(prefix="ulvar-campaign-")
    try:
        files = make_tree(work, random.Random(1))
        variants = [("default", []), ("-e0 -r0", ["-e", "0", "-r", "0"])]
        print("%-9s %-10s %-7s %9s %13s %8s %5s %4s %7s" % (
            "settings", "damage", "rate", "identical", "unrecoverable", "wrong-OK", "crash", "hang", "outside"))
        bad = 0
        for label, options in variants:
            arc = os.path.join(work, "base.ulvr")
            status, _, err = run([ulvar, "-c", "-y"] + options + ["tree", arc], cwd=work)
            if status != 0:
                sys.exit("creating the archive failed: %s" % err)
            with open(arc, "rb") as f:
                archive_bytes = f.read()
            for kind, rate in KINDS:
                total = {"identical": 0, "unrecoverable": 0, "wrong_ok": 0, "crash": 0, "hang": 0, "outside": 0}
                for seed in range(args.seeds):
                    r = trial(ulvar, archive_bytes, files, kind, rate, seed * 1000 + KINDS.index((kind, rate)), work)
                    for key in total:
                        total[key] += r[key]
                bad += total["wrong_ok"] + total["crash"] + total["hang"] + total["outside"]
                print("%-9s %-10s %-7g %9d %13d %8d %5d %4d %7d" % (
                    label, kind, rate, total["identical"], total["unrecoverable"], total["wrong_ok"],
                    total["crash"], total["hang"], total["outside"]), flush=True)
        print("files per trial: %d, trials per row: %d" % (len(files), args.seeds))
        sys.exit(1 if bad else 0)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
