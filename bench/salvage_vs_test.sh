#!/usr/bin/env bash
# Times `ulvar-rescue salvage` against `ulvar -t` on the same archive of
# about SIZE_MB MiB, side by side in one run, with peak memory.
#
# Both read every entry and run it through the same decoder; salvage also
# encodes each verified blob again (BCH, Reed-Solomon), compares it with the
# bytes read and writes the clean archive (forced to stable storage), so the
# ratio salvage / test is the price of a rebuilt archive. Two reference rows
# split that price: a plain copy of the archive forced to disk, and salvage
# writing its output to /dev/shm. The damaged runs
# add the search past damage: a lost header in front of the largest entry
# makes salvage search through all of that entry's bytes, and a flipped bit
# in every entry header makes it correct every header.
#
# Usage: bench/salvage_vs_test.sh [path/to/build]
#   SIZE_MB  approximate archive size in MiB (default 1024)
#   TEXT_MB  of which compressible text, stored at level 6 (default 160)
#   REPEAT   runs per measurement, the fastest is reported (default 1)
#   KEEP     set to keep the temporary directory
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/rescue_setup.sh"
size_mb=${SIZE_MB:-1024}
text_mb=${TEXT_MB:-160}
repeat=${REPEAT:-1}
rescue_setup salvage_vs_test "${1:-}"

# The archive: text at level 6 in several files, then incompressible data in
# files of a few sizes at level 0 (stored, with BCH and Reed-Solomon).
echo "generating an archive of about ${size_mb} MiB in $work ..." >&2
mkdir -p "$work/data/text" "$work/data/bulk"
# Text: numbered lines of words from a small vocabulary (it compresses like
# logs do).
gen_text() {
    python3 - "$1" "$2" <<'EOF'
import random, sys
size, seed = int(sys.argv[1]) * 1048576, int(sys.argv[2])
rng = random.Random(seed)
words = ("archive error block codeword parity sector repair backup file data stored "
         "restored checksum damaged polynomial field syndrome decoder the of and to in").split()
out, total = [], 0
while total < size:
    line = "%06d %s\n" % (rng.randrange(1000000), " ".join(rng.choice(words) for _ in range(rng.randrange(4, 16))))
    out.append(line)
    total += len(line)
sys.stdout.write("".join(out)[:size])
EOF
}
parts=8
for ((i = 1; i <= parts; i++)); do gen_text $((text_mb / parts)) "$i" > "$work/data/text/t$i.txt"; done
bulk_mb=$(( (size_mb - text_mb / 8) * 100 / 107 ))  # stored data grows by ~7% (BCH, RS)
sizes=(256 128 64 32 16 8 4 2 1)
left=$bulk_mb
k=0
while ((left > 0)); do
    for s in "${sizes[@]}"; do
        if ((s <= left)); then
            head -c $((s * 1048576)) /dev/urandom > "$work/data/bulk/r$k.bin"
            left=$((left - s))
            k=$((k + 1))
            break
        fi
    done
done
archive=$work/a.ulvr
(cd "$work/data" && "$ulvar" -c -0 bulk >/dev/null && mv bulk.ulvr "$archive")
(cd "$work/data" && "$ulvar" -a -6 "$archive" text >/dev/null)
ls -l "$archive" | awk '{printf "archive: %.0f MiB\n", $5 / 1048576}' >&2

# Offsets of the entries, for the damage.
offsets() {
    python3 - "$1" <<'EOF'
import struct, sys
with open(sys.argv[1], 'rb') as f:
    pos = 16
    while True:
        f.seek(pos)
        head = f.read(82)
        if len(head) < 82 or struct.unpack_from('<H', head, 0)[0] == 0:
            break
        length = 82 + struct.unpack_from('<H', head, 0)[0] + struct.unpack_from('<Q', head, 14)[0]
        print(pos, length)
        pos += length
EOF
}
mapfile -t entries < <(offsets "$archive")

# Damaged copies: the header of the largest entry zeroed; one bit flipped in
# every entry header.
cp "$archive" "$work/lost_header.ulvr"
largest=$(printf '%s\n' "${entries[@]}" | sort -k2 -n | tail -1 | cut -d' ' -f1)
dd if=/dev/zero of="$work/lost_header.ulvr" bs=1 seek="$largest" count=82 conv=notrunc status=none
cp "$archive" "$work/flipped.ulvr"
python3 - "$work/flipped.ulvr" "${entries[@]}" <<'EOF'
import sys
path = sys.argv[1]
with open(path, 'r+b') as f:
    for item in sys.argv[2:]:
        offset = int(item.split()[0]) + 40
        f.seek(offset)
        b = f.read(1)[0] ^ 0x08
        f.seek(offset)
        f.write(bytes([b]))
EOF

sync
read -r t_test m_test < <(measure "$ulvar" -t "$archive")
printf '%-44s %8s %8s %9s\n' "run" "seconds" "x test" "peak MiB"
row() {
    printf '%-44s %8.2f %8.2f %9d\n' "$1" "$2" "$(awk -v a="$2" -v b="$t_test" 'BEGIN { print a / b }')" "$3"
}
row "ulvar -t (intact)" "$t_test" "$m_test"
read -r t m < <(measure "$rescue" salvage "$archive" "$work/out.ulvr")
row "salvage (intact)" "$t" "$m"
cmp -s "$archive" "$work/out.ulvr" || echo "salvage of the intact archive differs from it" >&2
# What writing the output alone costs: a copy of the archive forced to
# stable storage; and salvage with its output in memory (a tmpfs), which
# leaves the decoding and rebuilding.
read -r t m < <(measure dd if="$archive" of="$work/copy.ulvr" bs=8M conv=fsync status=none)
row "reference: dd copy + fsync of the archive" "$t" "$m"
rm -f "$work/copy.ulvr"
if [[ -d /dev/shm && -w /dev/shm ]]; then
    shm_out=$(mktemp /dev/shm/ulvar-bench-XXXXXX)
    read -r t m < <(measure "$rescue" salvage "$archive" "$shm_out")
    row "salvage (intact), OUTPUT on /dev/shm" "$t" "$m"
    rm -f "$shm_out"
fi
read -r t m < <(measure "$rescue" salvage "$work/lost_header.ulvr" "$work/out.ulvr")
row "salvage (largest entry's header zeroed)" "$t" "$m"
"$ulvar" -t "$work/out.ulvr" >/dev/null || echo "ulvar -t fails the salvaged archive" >&2
read -r t m < <(measure "$rescue" salvage "$work/flipped.ulvr" "$work/out.ulvr")
row "salvage (a bit flipped in every header)" "$t" "$m"
cmp -s "$archive" "$work/out.ulvr" || echo "salvage of the flipped archive differs from the intact one" >&2
echo "${#entries[@]} entries; ULVAR_THREADS=${ULVAR_THREADS:-default}" >&2
