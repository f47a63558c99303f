#!/usr/bin/env bash
# Times `ulvar-rescue salvage` of forged and random input against salvage
# of a genuine archive of the same size, side by side in one run, with peak
# memory: no input should cost much more than a real archive does.
#
# A forged file is an archive header, 1000 bytes of junk, then copies of one
# sound entry header (of a small entry made by ulvar with the row's codes)
# whose sizes are changed and CRC-32 made again, packed back to back to the
# end of the file: the search past the junk meets a sound header every 83
# bytes, each claiming data up to the end of the file, or 1000 bytes.
#
# Usage: bench/salvage_forged.sh [path/to/build]
#   SIZE_MB  size of every input in MiB (default 64)
#   REPEAT   runs per measurement, the fastest is reported (default 1)
#   TIMEOUT  seconds a run may take before it is stopped (default 900)
#   KEEP     set to keep the temporary directory
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/rescue_setup.sh"
size_mb=${SIZE_MB:-64}
repeat=${REPEAT:-1}
limit=${TIMEOUT:-900}
rescue_setup salvage_forged "${1:-}"
size=$((size_mb * 1048576))

# The genuine archive: a quarter compressible text, the rest random data in
# files of a few sizes, with ulvar's defaults.
echo "generating inputs of ${size_mb} MiB in $work ..." >&2
mkdir -p "$work/data/tree"
python3 - "$work/data/tree/text.txt" $((size / 4)) <<'EOF'
import random, sys
rng = random.Random(1)
words = "archive error block codeword parity sector repair backup file data stored restored".split()
out, total = [], 0
while total < int(sys.argv[2]):
    line = "%06d %s\n" % (rng.randrange(1000000), " ".join(rng.choice(words) for _ in range(rng.randrange(4, 16))))
    out.append(line)
    total += len(line)
open(sys.argv[1], "w").write("".join(out))
EOF
left=$((size * 3 / 4 * 100 / 107 / 1024))  # KiB of random data; the codes add about 7%
i=0
while ((left > 0)); do
    kib=$(( (i % 5 + 1) * 1024 + i * 37 ))
    ((kib <= left)) || kib=$left
    head -c $((kib * 1024)) /dev/urandom >"$work/data/tree/r$i.bin"
    left=$((left - kib))
    i=$((i + 1))
done
(cd "$work/data" && "$ulvar" -c tree >/dev/null && mv tree.ulvr "$work/genuine.ulvr")

# forge NAME OPTIONS CLAIM: the template is one 100-byte entry made with
# OPTIONS; a second archive of a few sizes made with the same options (a
# pinned BCH code, since each size gets its own otherwise) gives the codes'
# sizes (BCH data and parity bytes per codeword), so that each copy's
# stored and blob sizes agree as a sound header's do.
forge() {
    local name=$1 options=$2 claim=$3 dir=$work/forge-$1
    mkdir -p "$dir/t" "$dir/c"
    python3 -c "print(('a line of the template entry ' * 4)[:99])" >"$dir/t/x"
    for n in 1 997 10007 65521; do head -c $n /dev/urandom >"$dir/c/f$n"; done
    # shellcheck disable=SC2086
    (cd "$dir" && "$ulvar" -c $options t/x t.ulvr >/dev/null && "$ulvar" -c $options c c.ulvr >/dev/null)
    python3 - "$dir/t.ulvr" "$dir/c.ulvr" "$work/$name.ulvr" "$size" "$claim" <<'EOF'
import random, struct, sys, zlib
template, calibration, out, size, claim = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])

def entries(data):
    pos = 16
    while struct.unpack_from('<H', data, pos)[0] != 0:
        head = data[pos:pos + 82]
        plen = struct.unpack_from('<H', head, 0)[0]
        yield head, data[pos + 82:pos + 82 + plen]
        pos += 82 + plen + struct.unpack_from('<Q', head, 14)[0]

t = open(template, 'rb').read()
head, path = next(entries(t))
rs = head[3] * 8
bch = head[4] & 4 != 0
samples = [(struct.unpack_from('<Q', h, 22)[0], struct.unpack_from('<Q', h, 14)[0])
           for h, _ in entries(open(calibration, 'rb').read()) if h[4] & 2 == 0]

def stored_of(blob, k, pb):
    payload = blob + (-(-blob // k) * pb if bch else 0)
    return payload + (-(-payload // (255 - rs)) * rs if rs else 0)

k, pb = 1, 0
if bch:
    found = [(k, pb) for pb in range(1, 65) for k in range(1, 1024)
             if all(stored_of(b, k, pb) == s for b, s in samples)]
    assert found, "no BCH geometry fits the calibration archive"
    k, pb = found[0]

def largest_blob(room):
    low, high = 1, room
    while low < high:
        mid = (low + high + 1) // 2
        if stored_of(mid, k, pb) <= room:
            low = mid
        else:
            high = mid - 1
    return low

rng = random.Random(1)
buf = bytearray(t[:16]) + bytearray(rng.getrandbits(8) for _ in range(1000))
unit = 82 + len(path)
while len(buf) + unit + 2 <= size:
    h = bytearray(head)
    data_offset = len(buf) + unit
    room = size - data_offset if claim == 0 else claim
    blob = largest_blob(room)
    stored = stored_of(blob, k, pb)
    if data_offset + stored == size - 2:  # not a link of the chain
        blob = largest_blob(stored - 1)
        stored = stored_of(blob, k, pb)
    if data_offset + stored > size:
        break
    orig = blob if h[2] == 0 else struct.unpack_from('<Q', h, 6)[0]
    struct.pack_into('<QQQ', h, 6, orig, stored, blob)
    struct.pack_into('<I', h, 78, zlib.crc32(bytes(h[:78])) & 0xffffffff)
    buf += h + path
buf += bytes(size - len(buf))
open(out, 'wb').write(buf)
EOF
    rm -rf "$dir"
}

forge stored_to_end "-0 -e 0 -r 0" 0
forge stored_1000 "-0 -e 0 -r 0" 1000
forge rs_to_end "-0 -e 0 -r 2" 0
forge bch_to_end "-0 -r 0 poly=0020" 0
forge bch_3000 "-0 -r 0 poly=0020" 3000
forge lzip_to_end "-6 -e 0 -r 0" 0
head -c "$size" /dev/urandom >"$work/random.ulvr"

sync
read -r t_genuine m_genuine < <(measure "$rescue" salvage "$work/genuine.ulvr" "$work/out.ulvr")
printf '%-52s %9s %9s %9s %9s\n' "salvage of ${size_mb} MiB" "seconds" "x genuine" "peak MiB" "x genuine"
row() {
    if [[ $2 == - ]]; then
        printf '%-52s %9s %9s %9s %9s\n' "$1" ">$limit" "-" "-" "-"
        return
    fi
    printf '%-52s %9.2f %9.2f %9d %9.2f\n' "$1" "$2" "$(awk -v a="$2" -v b="$t_genuine" 'BEGIN { print a / b }')" \
        "$3" "$(awk -v a="$3" -v b="$m_genuine" 'BEGIN { print a / b }')"
}
row "genuine archive (ulvar defaults)" "$t_genuine" "$m_genuine"
for input in "stored_to_end:forged, -0 -e 0 -r 0, each to the end" \
             "stored_1000:forged, -0 -e 0 -r 0, each 1000 bytes" \
             "rs_to_end:forged, -0 -e 0 -r 2, each to the end" \
             "bch_to_end:forged, -0 -r 0 poly=0020, each to the end" \
             "bch_3000:forged, -0 -r 0 poly=0020, each 3000 bytes" \
             "lzip_to_end:forged, -6 -e 0 -r 0, each to the end" \
             "random:random bytes"; do
    read -r t m < <(measure "$rescue" salvage "$work/${input%%:*}.ulvr" "$work/out.ulvr")
    row "${input#*:}" "$t" "$m"
done
echo "ULVAR_THREADS=${ULVAR_THREADS:-default}" >&2
