#!/usr/bin/env python3
"""What survives: the share of files restored from a damaged archive, against
the bit-error rate and against the number of zeroed 4 KiB sectors, for

  ulvar          the archive alone: `ulvar -d`;
  + par2 7%      the same archive with `par2 create -r7`: `par2 repair`, then
                 `ulvar -d`;
  + rescue 7%    the same archive with `ulvar-rescue protect -p 7`:
                 `ulvar-rescue salvage` (which repairs with the record first,
                 then rebuilds a clean archive from what is left), then
                 `ulvar -d`.

A file counts as restored only when `ulvar -d` writes it byte for byte as it
was archived. Bit errors hit every file of the medium at the same rate (the
archive and its side files); zeroed sectors hit the archive, at 4096-byte
boundaries, the way a dying disk loses them. The archive is made with the
defaults from a tree of 30 entries (about 4 MiB); each point is the mean over
--trials seeded trials. Every program runs on one thread (ULVAR_THREADS=1,
par2 -t1) and the trials run side by side.

Writes docs/survival.svg (its own small SVG writer: no plotting library) and
prints the table the picture is drawn from, in Markdown.

Usage: bench/survival.py [--build build] [--trials 6] [--out docs/survival.svg]
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

# A run that takes longer is reported and ends the measurement: a killed
# repair would count as a failed one.
TIMEOUT = 3600
BIT_ERROR_RATES = [1e-6, 3e-6, 1e-5, 3e-5, 1e-4, 3e-4, 1e-3]
ZEROED_SECTORS = [1, 2, 4, 8, 16, 32, 64]
SECTOR = 4096
SERIES = [("ulvar", "ulvar alone"), ("par2", "+ par2 at 7%"), ("rescue", "+ ulvar-rescue at 7%")]


def make_tree(root, rng):
    """30 entries: 3 directories and 27 files of text and of noise."""
    files = {}
    words = [b"archive", b"sector", b"survive", b"photo", b"backup", b"lorem", b"ipsum", b"\n"]
    for d in ("tree", "tree/docs", "tree/media"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for i in range(27):
        if i % 3 == 0:
            data = rng.randbytes(rng.randint(150_000, 560_000))  # photos: incompressible
            rel = "tree/media/img%02d.jpg" % i
        else:
            data = b" ".join(rng.choice(words) for _ in range(rng.randint(20_000, 160_000)))
            rel = "tree/docs/note%02d.txt" % i
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)
        files[rel] = data
    return files


class TimedOut(Exception):
    pass


def run(cmd, cwd=None):
    try:
        return subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=TIMEOUT).returncode
    except subprocess.TimeoutExpired:
        raise TimedOut(" ".join(cmd))


def flip_bits(data, rate, rng):
    data = bytearray(data)
    flips = round(len(data) * 8 * rate)
    for _ in range(flips):
        bit = rng.randrange(len(data) * 8)
        data[bit // 8] ^= 0x80 >> (bit % 8)
    return bytes(data)


def zero_sectors(data, count, rng):
    data = bytearray(data)
    sectors = (len(data) + SECTOR - 1) // SECTOR
    for s in rng.sample(range(sectors), min(count, sectors)):
        data[s * SECTOR:(s + 1) * SECTOR] = bytes(len(data[s * SECTOR:(s + 1) * SECTOR]))
    return bytes(data)


def restored_share(ulvar, archive, dest, files):
    run([ulvar, "-d", "-y", archive, dest])
    good = 0
    for rel, original in files.items():
        path = os.path.join(dest, rel)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                good += f.read() == original
    return good / len(files)


def trial(tools, base, kind, amount, seed):
    """One damage of one kind, applied alike for the three series; the share
    of files each gets back."""
    ulvar, rescue, files = tools["ulvar"], tools["rescue"], tools["files"]
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="ulvar-survival-")
    try:
        def damaged(name, data, is_archive):
            if kind == "bits":
                data = flip_bits(data, amount, rng)
            elif is_archive:
                data = zero_sectors(data, amount, rng)
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(data)
            return path

        # One damage pattern for the archive, the same for every series.
        state = rng.getstate()
        shares = {}
        for series, _ in SERIES:
            rng.setstate(state)
            sub = os.path.join(work, series)
            os.makedirs(sub)
            archive = damaged(os.path.join(series, "a.ulvr"), base["archive"], True)
            if series == "ulvar":
                shares[series] = restored_share(ulvar, archive, os.path.join(sub, "out"), files)
            elif series == "par2":
                for name, data in base["par2"].items():
                    damaged(os.path.join(series, name), data, False)
                # One thread each: the trials run side by side.
                run(["par2", "repair", "-q", "-q", "-t1", "a.ulvr.par2"], cwd=sub)
                shares[series] = restored_share(ulvar, archive, os.path.join(sub, "out"), files)
            else:
                record = damaged(os.path.join(series, "a.ulvr.parity"), base["record"], False)
                salvaged = os.path.join(sub, "salvaged.ulvr")
                run([rescue, "salvage", "-R", record, archive, salvaged])
                shares[series] = (restored_share(ulvar, salvaged, os.path.join(sub, "out"), files)
                                  if os.path.exists(salvaged) else 0.0)
        return kind, amount, shares
    finally:
        shutil.rmtree(work, ignore_errors=True)


def build_base(ulvar, rescue, work):
    files = make_tree(work, random.Random(2024))
    archive = os.path.join(work, "a.ulvr")
    if run([ulvar, "-c", "-y", "tree", archive], cwd=work) != 0:
        sys.exit("survival: creating the archive failed")
    if run([rescue, "protect", "-p", "7", archive]) != 0:
        sys.exit("survival: ulvar-rescue protect failed")
    if run(["par2", "create", "-q", "-q", "-r7", "a.ulvr"], cwd=work) != 0:
        sys.exit("survival: par2 create failed")
    base = {"archive": open(archive, "rb").read(), "record": open(archive + ".parity", "rb").read(), "par2": {}}
    for name in sorted(os.listdir(work)):
        if name.endswith(".par2"):
            base["par2"][name] = open(os.path.join(work, name), "rb").read()
    return files, base


# ---- a small SVG writer: two panels of lines with markers over a log x axis

COLOURS = {"ulvar": "#c0392b", "par2": "#7f8c8d", "rescue": "#2471a3"}
MARKERS = {"ulvar": "circle", "par2": "square", "rescue": "diamond"}
# Where two series coincide, the dashed one lets the other show through.
DASHES = {"par2": ' stroke-dasharray="7 5"'}


def marker(kind, x, y, colour):
    if kind == "circle":
        return '<circle cx="%.1f" cy="%.1f" r="3.5" fill="%s"/>' % (x, y, colour)
    if kind == "square":
        return '<rect x="%.1f" y="%.1f" width="7" height="7" fill="%s"/>' % (x - 3.5, y - 3.5, colour)
    return '<path d="M%.1f %.1fl4.5 4.5l-4.5 4.5l-4.5 -4.5z" fill="%s"/>' % (x, y - 4.5, colour)


def panel(left, top, width, height, xs, labels, title, xlabel, points):
    """points: series -> list of (x index, share)."""
    out = ['<g font-family="sans-serif" font-size="12">',
           '<text x="%.1f" y="%.1f" font-size="14" font-weight="bold" text-anchor="middle">%s</text>'
           % (left + width / 2, top - 12, title)]
    step = width / (len(xs) - 1)
    for i, label in enumerate(labels):
        x = left + i * step
        out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#ddd"/>' % (x, top, x, top + height))
        out.append('<text x="%.1f" y="%.1f" text-anchor="middle">%s</text>' % (x, top + height + 16, label))
    for pct in range(0, 101, 25):
        y = top + height - pct / 100 * height
        out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#ddd"/>' % (left, y, left + width, y))
        out.append('<text x="%.1f" y="%.1f" text-anchor="end">%d%%</text>' % (left - 6, y + 4, pct))
    out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="none" stroke="#444"/>'
               % (left, top, width, height))
    out.append('<text x="%.1f" y="%.1f" text-anchor="middle">%s</text>' % (left + width / 2, top + height + 36, xlabel))
    for series, _ in SERIES:
        coords = [(left + i * step, top + height - share * height) for i, share in points[series]]
        path = " ".join(("M" if n == 0 else "L") + "%.1f %.1f" % c for n, c in enumerate(coords))
        out.append('<path d="%s" fill="none" stroke="%s" stroke-width="2"%s/>'
                   % (path, COLOURS[series], DASHES.get(series, "")))
        out.extend(marker(MARKERS[series], x, y, COLOURS[series]) for x, y in coords)
    out.append("</g>")
    return out


def write_svg(path, results, trials, archive_size):
    width, height = 900, 400
    svg = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">'
           % (width, height, width, height),
           '<rect width="100%" height="100%" fill="white"/>']
    bits = {s: [(i, results[("bits", r)][s]) for i, r in enumerate(BIT_ERROR_RATES)] for s, _ in SERIES}
    sectors = {s: [(i, results[("sectors", c)][s]) for i, c in enumerate(ZEROED_SECTORS)] for s, _ in SERIES}
    svg += panel(70, 50, 340, 250, BIT_ERROR_RATES, ["%g" % r for r in BIT_ERROR_RATES],
                 "Bit errors", "bit-error rate (archive and side files)", bits)
    svg += panel(520, 50, 340, 250, ZEROED_SECTORS, [str(c) for c in ZEROED_SECTORS],
                 "Zeroed 4 KiB sectors", "sectors zeroed in the archive", sectors)
    svg.append('<text x="20" y="%d" font-family="sans-serif" font-size="12" transform="rotate(-90 20 %d)" '
               'text-anchor="middle">files restored</text>' % (175, 175))
    x = 150
    for series, label in SERIES:
        svg.append(marker(MARKERS[series], x, 372, COLOURS[series]))
        svg.append('<line x1="%d" y1="372" x2="%d" y2="372" stroke="%s" stroke-width="2"%s/>'
                   % (x - 14, x + 14, COLOURS[series], DASHES.get(series, "")))
        svg.append('<text x="%d" y="376" font-family="sans-serif" font-size="12">%s</text>' % (x + 20, label))
        x += 230
    svg.append('<text x="%d" y="394" font-family="sans-serif" font-size="10" fill="#666" text-anchor="middle">'
               '30 entries, %.1f MiB archive made with the defaults; mean of %d trials per point; '
               'bench/survival.py</text>' % (width / 2, archive_size / 2**20, trials))
    svg.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(svg) + "\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--trials", type=int, default=6)
    parser.add_argument("--out", default=os.path.join(here, "..", "docs", "survival.svg"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()
    ulvar = os.path.abspath(os.path.join(args.build, "ulvar"))
    rescue = os.path.abspath(os.path.join(args.build, "ulvar-rescue"))
    for program in (ulvar, rescue):
        if not os.access(program, os.X_OK):
            sys.exit("survival: no %s (build first, or pass --build)" % program)
    if shutil.which("par2") is None:
        sys.exit("survival: par2 is missing (apt-get install par2)")

    # The trials run side by side, each program on one thread.
    os.environ["ULVAR_THREADS"] = "1"
    work = tempfile.mkdtemp(prefix="ulvar-survival-base-")
    try:
        files, base = build_base(ulvar, rescue, work)
        tools = {"ulvar": ulvar, "rescue": rescue, "files": files}
        jobs = [("bits", r) for r in BIT_ERROR_RATES] + [("sectors", c) for c in ZEROED_SECTORS]
        sums = {job: {s: 0.0 for s, _ in SERIES} for job in jobs}
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = [pool.submit(trial, tools, base, kind, amount, 1000 * n + t)
                       for n, (kind, amount) in enumerate(jobs) for t in range(args.trials)]
            for future in concurrent.futures.as_completed(futures):
                kind, amount, shares = future.result()
                for series, share in shares.items():
                    sums[(kind, amount)][series] += share
        results = {job: {s: v / args.trials for s, v in shares.items()} for job, shares in sums.items()}
    finally:
        shutil.rmtree(work, ignore_errors=True)

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    write_svg(args.out, results, args.trials, len(base["archive"]))
    par2_bytes = sum(len(v) for v in base["par2"].values())
    print("Archive: %d entries, %d bytes; record %d bytes (%.1f%%), par2 files %d bytes (%.1f%%); "
          "%d trials per row.\n" % (len(files) + 3, len(base["archive"]), len(base["record"]),
                                     100 * len(base["record"]) / len(base["archive"]), par2_bytes,
                                     100 * par2_bytes / len(base["archive"]), args.trials))
    print("| damage | " + " | ".join(label for _, label in SERIES) + " |")
    print("|---|" + "---|" * len(SERIES))
    for kind, amount in jobs:
        name = "bit errors %g" % amount if kind == "bits" else "%d zeroed sector%s" % (amount, "s" * (amount > 1))
        print("| %s | " % name + " | ".join("%.0f%%" % (100 * results[(kind, amount)][s]) for s, _ in SERIES) + " |")
    print("\nwrote %s" % os.path.relpath(args.out))


if __name__ == "__main__":
    main()
