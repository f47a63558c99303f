#!/usr/bin/env bash
# What the sector size (-s) costs and buys, for choosing the default: for
# each size, on one archive of SIZE_MB MiB (or SIZE_KB KiB) at -p PERCENT,
# the record's size,
# its parity per codeword (m), the longest stretch it repairs in one piece
# (as a share of the archive), and the fastest of REPEAT runs of protect,
# verify and a repair of 8 zeroed 512-byte sectors; then the survival
# table's ulvar-rescue column at each size (bench/rescue_survival.py
# --rescue-only), as the number of damage cases restored.
#
# Usage: bench/rescue_sector_sizes.sh [build dir]
#   SIZE_MB (default 512) or SIZE_KB (for small archives), PERCENT (7),
#   REPEAT (3), SIZES ("512 1024 2048 4096 16384 65536"; "default" is
#   protect without -s, the row then showing the size it chose),
#   NO_SURVIVAL  set to skip the survival runs, SURVIVAL_MB the content of
#   their archive in MiB (4.2)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/rescue_setup.sh"
size_kb=${SIZE_KB:-$(( ${SIZE_MB:-512} * 1024 ))}
percent=${PERCENT:-7}
repeat=${REPEAT:-3}
sizes=${SIZES:-512 1024 2048 4096 16384 65536}
rescue_setup rescue_sector_sizes "${1:-}"
a=$work/a.ulvr
random_archive "$a" "$size_kb"
bytes=$(stat -c %s "$a")
cp "$a" "$work/damaged.ulvr"
damage_sectors "$work/damaged.ulvr"

fastest() {  # command...: the fastest wall time of $repeat runs
    local best=
    for _ in $(seq 1 "$repeat"); do
        /usr/bin/time -f "%e" -o "$work/t" "$@" >/dev/null 2>&1 || true
        local t
        t=$(tail -n 1 "$work/t")
        if [[ -z $best ]] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    done
    echo "$best"
}

le() {  # file offset bytes: a little-endian field
    od -An -tu1 -j "$2" -N "$3" "$1" | awk '{v=0; for (i=NF; i>=1; i--) v=v*256+$i; printf "%d", v}'
}

echo "archive $bytes bytes, -p $percent, fastest of $repeat runs, ${ULVAR_THREADS:-$(nproc)} threads"
echo
echo "| sector | record bytes | k + c + m | stretch repaired | protect s | verify s | repair s | survival |"
echo "|---|---|---|---|---|---|---|---|"
for s in $sizes; do
    size_option=(-s "$s") label=$s
    [[ $s == default ]] && size_option=()
    "$rescue" protect -p "$percent" "${size_option[@]}" -o "$work/r.parity" "$a" >/dev/null
    record=$(stat -c %s "$work/r.parity")
    if [[ $s == default ]]; then s=$(le "$work/r.parity" 44 4); label="default ($s)"; fi
    k=$(le "$work/r.parity" 56 2); c=$(le "$work/r.parity" 58 2); m=$(le "$work/r.parity" 60 2)
    rows=$(le "$work/r.parity" 64 8)
    stretch=$(awk "BEGIN{printf \"%.2f%%\", 100 * (($m * $rows - 1) * $s) / $bytes}")
    tp=$(fastest "$rescue" protect -p "$percent" "${size_option[@]}" -o "$work/r.parity" "$a")
    tv=$(fastest "$rescue" verify -R "$work/r.parity" "$a")
    tr=$(fastest "$rescue" repair -R "$work/r.parity" -o "$work/out.ulvr" "$work/damaged.ulvr")
    # A small archive's record may not reach 8 sectors: say so in the column.
    cmp -s "$work/out.ulvr" "$a" || tr="$tr (not whole)"
    rm -f "$work/out.ulvr"
    survival=-
    if [[ -z ${NO_SURVIVAL:-} ]]; then
        survival=$(python3 "$here/rescue_survival.py" --build "$build" --rescue-only --sector "${size_option[1]:-0}" \
                       --percent "$percent" --size-mb "${SURVIVAL_MB:-4.2}" | awk -F'|' '/^\| [a-z0-9]/ && !/damage/ {
                           n = split($5, cells, ","); for (i = 1; i <= n; i++) { split(cells[i], f, "/"); ok += f[1]; all += f[2] } }
                           END { printf "%d/%d", ok, all }')
    fi
    echo "| $label | $record | $k + $c + $m | $stretch | $tp | $tv | $tr | $survival |"
done
