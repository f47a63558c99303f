#!/usr/bin/env bash
# Repair of damage spread over every sector (bit errors, random bytes), which
# the record corrects column by column as errors, beside the repairs of
# lost sectors it restores as erasures: time of `repair -o` and whether it
# came back byte for byte, with sha256sum of the same archive in the same
# run as the yardstick (ratio = repair / sha256sum).
#
# Usage: bench/rescue_bit_errors.sh [build dir]
#   SIZE     archive size in MiB (default 64)
#   PERCENT  share (default 7)
#   CASES    damage cases (default "bits:1e-5 bits:1e-4 bytes:1e-3 scattered:6 sectors:8")
#            bits:RATE flips each bit with probability RATE; bytes:RATE
#            sets random bytes; scattered:PCT zeroes PCT % of the 4 KiB
#            sectors at random; sectors:N zeroes N sectors of 512 bytes
#   KEEP     set to keep the work directory
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/rescue_setup.sh"
size=${SIZE:-64}
percent=${PERCENT:-7}
cases=${CASES:-bits:1e-5 bits:1e-4 bytes:1e-3 scattered:6 sectors:8}
rescue_setup rescue_bit_errors "${1:-}"

# damage KIND:ARG PATH SEED
damage() {
    python3 - "$@" <<'PY'
import random, sys
kind, arg = sys.argv[1].split(':')
path, seed = sys.argv[2], int(sys.argv[3])
r = random.Random(seed)
data = bytearray(open(path, 'rb').read())
n = len(data)
if kind in ('bits', 'bytes'):
    rate = float(arg)
    count = int(n * (8 if kind == 'bits' else 1) * rate)
    for _ in range(count):
        if kind == 'bits':
            i = r.randrange(n * 8)
            data[i >> 3] ^= 1 << (i & 7)
        else:
            data[r.randrange(n)] = r.randrange(256)
elif kind == 'scattered':
    sectors = (n + 4095) // 4096
    for s in r.sample(range(sectors), round(float(arg) / 100 * sectors)):
        data[s * 4096:(s + 1) * 4096] = bytes(len(data[s * 4096:(s + 1) * 4096]))
elif kind == 'sectors':
    for s in r.sample(range(n // 512), int(arg)):
        data[s * 512:(s + 1) * 512] = bytes(512)
open(path, 'wb').write(data)
PY
}

random_archive "$work/a.ulvr" $(( size * 1024 ))
"$rescue" protect -p "$percent" "$work/a.ulvr" >/dev/null
read -r hash_s _ < <(measure sha256sum "$work/a.ulvr")
printf '%-8s %-16s %-10s %-10s %-8s %s\n' archive damage repair sha256sum ratio result
for c in $cases; do
    cp "$work/a.ulvr" "$work/d.ulvr"
    cp "$work/a.ulvr.parity" "$work/d.ulvr.parity"
    damage "$c" "$work/d.ulvr" 7
    rm -f "$work/out.ulvr"
    read -r repair_s _ < <(measure "$rescue" repair -o "$work/out.ulvr" "$work/d.ulvr")
    result=failed
    cmp -s "$work/out.ulvr" "$work/a.ulvr" 2>/dev/null && result=whole
    printf '%-8s %-16s %-10s %-10s %-8s %s\n' "${size} MiB" "$c" "$repair_s" "$hash_s" \
        "$(python3 -c "print(f'{$repair_s / max($hash_s, 0.01):.1f}')")" "$result"
done
