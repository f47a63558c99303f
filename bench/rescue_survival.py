#!/usr/bin/env python3
"""Survival table: which damage an archive survives with ulvar alone, with
par2 beside it, and with an ulvar-rescue record beside it.

Builds an archive of 30 entries (about 4.5 MiB, default settings), makes a
par2 set (-r PERCENT) and an ulvar-rescue record (-p PERCENT) of it, then for
every kind of damage and every trial damages copies the same way and counts a
trial as restored when `ulvar -d` gives back every file byte-identical:

  ulvar alone    ulvar -d on the damaged archive
  par2           par2 repair, then ulvar -d
  ulvar-rescue   ulvar-rescue repair -o (the partly repaired output when the
                 record cannot make the archive whole), then ulvar -d

It also counts ulvar-rescue repairs that reported success with an archive
that is not the original (must be 0) and prints both side files' sizes.

Usage: bench/rescue_survival.py [--build build] [--trials 2] [--percent 7]
                                [--sector 4096] [--size-mb 4.2] [--rescue-only]
Exit status 1 when a reported success was wrong.
"""
import argparse
import filecmp
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib


def run(cmd, cwd=None):
    p = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=600)
    return p.returncode


# ---- damage, seeded ----

def flip_bits(d, rate, rng):
    for _ in range(int(len(d) * 8 * rate)):
        bit = rng.randrange(len(d) * 8)
        d[bit // 8] ^= 1 << (bit % 8)


def random_bytes(d, rate, rng):
    for _ in range(int(len(d) * rate)):
        d[rng.randrange(len(d))] = rng.randrange(256)


def zero_runs(d, count, length, rng):
    for _ in range(count):
        at = rng.randrange((len(d) - length) // 512) * 512
        d[at:at + length] = bytes(length)


def zero_sector_fraction(d, fraction, rng):
    sectors = len(d) // 512
    for s in rng.sample(range(sectors), int(sectors * fraction)):
        d[s * 512:(s + 1) * 512] = bytes(512)


def burst(d, length, rng):
    at = rng.randrange(len(d) - length)
    d[at:at + length] = bytes(rng.randrange(256) for _ in range(length))


def zero_stretch(d, fraction, rng):
    length = int(len(d) * fraction)
    at = rng.randrange(len(d) - length)
    d[at:at + length] = bytes(length)


def cut_tail(d, fraction):
    del d[len(d) - int(len(d) * fraction):]


def flip_entry_headers(d, rng):
    """One flipped bit in each 82-byte entry header (walking the ULVR layout)."""
    at, headers = 16, []
    while at + 82 <= len(d):
        path_length = int.from_bytes(d[at:at + 2], "little")
        if path_length == 0:
            break
        headers.append(at)
        at += 82 + path_length + int.from_bytes(d[at + 14:at + 22], "little")
    for h in headers:
        bit = rng.randrange(82 * 8)
        d[h + bit // 8] ^= 1 << (bit % 8)


# Each row: name, then one or more variants (label, damage of the archive,
# damage of the side files or None).
ROWS = [
    ("bit errors 1e-5 / 1e-4 / 5e-4", [
        ("1e-5", lambda d, r: flip_bits(d, 1e-5, r), None),
        ("1e-4", lambda d, r: flip_bits(d, 1e-4, r), None),
        ("5e-4", lambda d, r: flip_bits(d, 5e-4, r), None)]),
    ("random bytes 1e-3", [("", lambda d, r: random_bytes(d, 1e-3, r), None)]),
    ("one 64-byte burst", [("", lambda d, r: burst(d, 64, r), None)]),
    ("1 or 8 zeroed 4 KiB runs (at 512-byte boundaries)", [
        ("1", lambda d, r: zero_runs(d, 1, 4096, r), None),
        ("8", lambda d, r: zero_runs(d, 8, 4096, r), None)]),
    ("2% of sectors zeroed at random", [("", lambda d, r: zero_sector_fraction(d, 0.02, r), None)]),
    ("one zeroed run of 3% of the file", [("", lambda d, r: zero_stretch(d, 0.03, r), None)]),
    ("8 zeroed sectors + bit errors 1e-4", [
        ("", lambda d, r: (zero_runs(d, 8, 512, r), flip_bits(d, 1e-4, r)), None)]),
    ("one flipped bit in every entry header", [("", lambda d, r: flip_entry_headers(d, r), None)]),
    ("last 1% cut off", [("", lambda d, r: cut_tail(d, 0.01), None)]),
    ("8 zeroed 4 KiB runs + bit errors 1e-4 in the side file", [
        ("", lambda d, r: zero_runs(d, 8, 4096, r), lambda d, r: flip_bits(d, 1e-4, r))]),
]


def make_tree(root, size, rng):
    tree = os.path.join(root, "tree")
    os.makedirs(tree)
    files = 29  # with the directory entry: 30 entries
    weights = [rng.uniform(0.3, 1.7) for _ in range(files)]
    for i, w in enumerate(weights):
        with open(os.path.join(tree, "file%02d.bin" % i), "wb") as f:
            f.write(rng.randbytes(int(size * w / sum(weights))))
    return tree


def restored(ulvar, archive, tree, work):
    dest = os.path.join(work, "extracted")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    run([ulvar, "-d", archive, dest])
    got = os.path.join(dest, "tree")
    for name in os.listdir(tree):
        path = os.path.join(got, name)
        if not os.path.isfile(path) or not filecmp.cmp(path, os.path.join(tree, name), shallow=False):
            return False
    return True


def damaged_copy(src, dst, damage, seed):
    with open(src, "rb") as f:
        d = bytearray(f.read())
    if damage is not None:
        damage(d, random.Random(seed))
    with open(dst, "wb") as f:
        f.write(d)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--trials", type=int, default=2)
    ap.add_argument("--percent", type=int, default=7)
    ap.add_argument("--sector", type=int, default=0, help="ulvar-rescue -s (default: its own)")
    ap.add_argument("--size-mb", type=float, default=4.2, help="file content in MiB")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rescue-only", action="store_true", help="skip the ulvar alone and par2 columns")
    args = ap.parse_args()
    ulvar = os.path.abspath(os.path.join(args.build, "ulvar"))
    rescue = os.path.abspath(os.path.join(args.build, "ulvar-rescue"))
    par2 = shutil.which("par2")
    if par2 is None:
        sys.exit("rescue_survival: par2 is not installed (apt-get install par2)")

    work = tempfile.mkdtemp(prefix="ulvar-survival-")
    try:
        rng = random.Random(args.seed)
        tree = make_tree(work, int(args.size_mb * 1048576), rng)
        base = os.path.join(work, "base")
        os.makedirs(base)
        archive = os.path.join(base, "a.ulvr")
        assert run([ulvar, "-c", "tree", archive], cwd=work) == 0
        protect = [rescue, "protect", "-p", str(args.percent)]
        if args.sector:
            protect += ["-s", str(args.sector)]
        assert run(protect + [archive]) == 0
        assert run([par2, "create", "-q", "-q", "-r%d" % args.percent, os.path.join(base, "a.ulvr.par2"),
                    archive], cwd=base) == 0
        par2_files = sorted(f for f in os.listdir(base) if f.endswith(".par2"))
        par2_size = sum(os.path.getsize(os.path.join(base, f)) for f in par2_files)
        record_size = os.path.getsize(archive + ".parity")
        size = os.path.getsize(archive)
        print("archive: %d bytes, %d entries; par2 -r%d: %d bytes in %d files (%.2f%%); "
              "ulvar-rescue -p %d: %d bytes (%.2f%%)" % (
                  size, len(os.listdir(tree)) + 1, args.percent, par2_size, len(par2_files),
                  100.0 * par2_size / size, args.percent, record_size, 100.0 * record_size / size))
        print()
        print("| damage | ulvar alone | + par2 -r%d | + ulvar-rescue -p %d |" % (args.percent, args.percent))
        print("|---|---|---|---|")
        wrong_successes = 0
        trial_dir = os.path.join(work, "trial")
        for name, variants in ROWS:
            cells = [[], [], []]
            for label, archive_damage, side_damage in variants:
                counts = [0, 0, 0]
                for trial in range(args.trials):
                    seed = zlib.crc32(('%s/%s/%d/%d' % (name, label, trial, args.seed)).encode())
                    shutil.rmtree(trial_dir, ignore_errors=True)
                    os.makedirs(trial_dir)
                    a = os.path.join(trial_dir, "a.ulvr")
                    if not args.rescue_only:
                        # ulvar alone
                        damaged_copy(archive, a, archive_damage, seed)
                        counts[0] += restored(ulvar, a, tree, trial_dir)
                        # par2
                        damaged_copy(archive, a, archive_damage, seed)
                        for i, f in enumerate(par2_files):
                            damaged_copy(os.path.join(base, f), os.path.join(trial_dir, f), side_damage,
                                         seed + 1 + i)
                        run([par2, "repair", "-q", "-q", os.path.join(trial_dir, "a.ulvr.par2")], cwd=trial_dir)
                        counts[1] += restored(ulvar, a, tree, trial_dir)
                        for f in os.listdir(trial_dir):
                            if f.endswith(".par2") or f.startswith("a.ulvr."):
                                os.remove(os.path.join(trial_dir, f))
                    # ulvar-rescue
                    damaged_copy(archive, a, archive_damage, seed)
                    damaged_copy(archive + ".parity", a + ".parity", side_damage, seed + 1)
                    out = os.path.join(trial_dir, "repaired.ulvr")
                    status = run([rescue, "repair", "-o", out, a])
                    if status == 0 and not filecmp.cmp(out, archive, shallow=False):
                        wrong_successes += 1
                    counts[2] += restored(ulvar, out if os.path.exists(out) else a, tree, trial_dir)
                for column in range(3):
                    skipped = args.rescue_only and column < 2
                    cells[column].append("-" if skipped else "%d/%d" % (counts[column], args.trials))
            print("| %s | %s |" % (name, " | ".join(", ".join(c) for c in cells)))
        print()
        print("ulvar-rescue repairs reporting success with a wrong archive: %d" % wrong_successes)
        return 1 if wrong_successes else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
