#!/usr/bin/env bash
# The largest loss the recovery record repairs, side by side with par2 at the
# same share, on archives of random data: sectors of 4 KiB zeroed at random
# (seeded), and one zeroed stretch. For each archive size and each loss
# (in % of the archive's 4 KiB sectors, in increasing order) every trial
# must come back byte for byte; the table gives the largest loss that did,
# for each tool, stopping at the first that did not.
#
#   ulvar-rescue protect -p PERCENT; ulvar-rescue repair -o OUT
#   par2 create -r PERCENT -s 4096 (larger blocks where par2's limit of
#   32768 blocks needs them; the block size is printed); par2 repair
#
# Usage: bench/rescue_scatter.sh [build dir]
#   SIZES    archive sizes in MiB (default "4 64 1024")
#   PERCENT  share (default 7)
#   TRIALS   seeded trials per loss (default 2)
#   STEPS    losses in % (default "1 2 3 4 5 6 7")
#   PAR2_MAX_MB  largest archive par2 is run on (default 64; par2 0.8.1
#            took 2 minutes per repair of 4 MiB on a loaded 15-core machine,
#            and its repair of 1 GiB with thousands of lost blocks takes hours)
#   KEEP     set to keep the work directory
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/rescue_setup.sh"
sizes=${SIZES:-4 64 1024}
percent=${PERCENT:-7}
trials=${TRIALS:-2}
steps=${STEPS:-1 2 3 4 5 6 7}
par2_max=${PAR2_MAX_MB:-64}
have_par2=1
command -v par2 >/dev/null || have_par2=0
rescue_setup rescue_scatter "${1:-}"

# zero KIND PATH LOSS SEED: zeroes LOSS % of the file's 4 KiB sectors, at
# random (KIND scattered) or as one run (KIND stretch).
zero() {
    python3 - "$@" <<'PY'
import random, sys
kind, path, loss, seed = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
with open(path, 'r+b') as f:
    size = f.seek(0, 2)
    sectors = (size + 4095) // 4096
    count = round(loss / 100 * sectors)
    r = random.Random(seed)
    if kind == 'scattered':
        chosen = r.sample(range(sectors), count)
    else:
        start = r.randrange(0, max(1, sectors - count + 1))
        chosen = range(start, start + count)
    for s in chosen:
        f.seek(s * 4096)
        f.write(bytes(min(4096, size - s * 4096)))
PY
}

# ulvar_trial and par2_trial DAMAGED: 0 when the tool restores the original.
ulvar_trial() {
    cp "$1" "$work/t.ulvr"
    cp "$work/a.ulvr.parity" "$work/t.ulvr.parity"
    rm -f "$work/out.ulvr"
    "$rescue" repair -o "$work/out.ulvr" "$work/t.ulvr" >/dev/null 2>&1 && cmp -s "$work/out.ulvr" "$work/a.ulvr"
}
par2_trial() {
    rm -rf "$work/p2t"
    cp -r "$work/p2" "$work/p2t"
    cp "$1" "$work/p2t/a.ulvr"
    (cd "$work/p2t" && par2 repair -q -q a.ulvr.par2 >/dev/null 2>&1) && cmp -s "$work/p2t/a.ulvr" "$work/a.ulvr"
}

# largest TOOL KIND SIZE: the largest step every trial survives.
largest() {
    local tool=$1 kind=$2 best=0 step t ok
    for step in $steps; do
        ok=1
        for (( t = 1; t <= trials; t++ )); do
            cp "$work/a.ulvr" "$work/d.ulvr"
            zero "$kind" "$work/d.ulvr" "$step" "$(( t * 1000 + ${step%.*} ))"
            if ! "${tool}_trial" "$work/d.ulvr"; then
                ok=0
                break
            fi
        done
        (( ok )) || break
        best=$step
    done
    echo "$best"
}

printf '%-8s %-10s %-12s %-14s %-12s %-14s %s\n' archive sectors "rescue" "par2" "rescue" "par2" "par2 files, record"
printf '%-8s %-10s %-12s %-14s %-12s %-14s\n' "" "" "scattered" "scattered" "stretch" "stretch"
for mb in $sizes; do
    random_archive "$work/a.ulvr" $(( mb * 1024 ))
    "$rescue" protect -p "$percent" "$work/a.ulvr" >/dev/null
    bytes=$(stat -c %s "$work/a.ulvr")
    record=$(stat -c %s "$work/a.ulvr.parity")
    u_s=$(largest ulvar scattered)
    u_r=$(largest ulvar stretch)
    p_s=- p_r=- p_files=-
    if (( have_par2 )) && (( mb <= par2_max )); then
        block=4096
        while (( (bytes + block - 1) / block > 32768 )); do
            block=$(( block * 2 ))
        done
        rm -rf "$work/p2"
        mkdir "$work/p2"
        cp "$work/a.ulvr" "$work/p2/a.ulvr"
        (cd "$work/p2" && par2 create -q -q -r"$percent" -s"$block" a.ulvr.par2 a.ulvr >/dev/null)
        rm "$work/p2/a.ulvr"
        p_files="$(du -cb "$work"/p2/*.par2 | tail -1 | cut -f1) (blocks of $block)"
        p_s=$(largest par2 scattered)
        p_r=$(largest par2 stretch)
    fi
    printf '%-8s %-10s %-12s %-14s %-12s %-14s %s\n' "${mb} MiB" $(( (bytes + 4095) / 4096 )) "$u_s%" "$p_s%" \
        "$u_r%" "$p_r%" "$p_files, $record"
done
