#!/usr/bin/env bash
# Speed and peak memory of ulvar-rescue against sha256sum and par2 on one
# archive, side by side in one run.
#
# Each round times, on the same archive (kept in the page cache):
#   sha256sum ARCHIVE
#   ulvar-rescue protect -p PERCENT       par2 create -r PERCENT
#   ulvar-rescue verify (intact)          par2 verify (intact)
#   ulvar-rescue verify, 8 zeroed 512-byte sectors
#   ulvar-rescue repair -o, and repair in place, of those 8 sectors
#   par2 repair, the same 8 zeroed sectors
#   cp ARCHIVE COPY && sync               (what a copy costs)
# and the fastest of REPEAT rounds is reported for each, with its peak RSS
# (/usr/bin/time), the threads it kept busy ((user + system time) / wall
# time) and the ratios the targets are stated in.
#
# Usage: bench/rescue_speed.sh [build dir]
#   SIZE_MB  archive size in MiB when one is built (default 512)
#   ARCHIVE  use this ulvar archive instead of building one (it is copied)
#   PERCENT  record share (default 7)
#   REPEAT   rounds (default 3)
#   NO_PAR2  set to skip par2 (it takes minutes on large archives)
#   KEEP     set to keep the work directory
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/rescue_setup.sh"
size_mb=${SIZE_MB:-512}
percent=${PERCENT:-7}
repeat=${REPEAT:-3}
if [[ -z ${NO_PAR2:-} ]] && ! command -v par2 >/dev/null; then
    echo "rescue_speed: par2 is not installed (apt-get install par2, or set NO_PAR2=1)" >&2
    exit 1
fi
rescue_setup rescue_speed "${1:-}"
a=$work/a.ulvr

if [[ -n ${ARCHIVE:-} ]]; then
    cp "$ARCHIVE" "$a"
else
    random_archive "$a" $(( size_mb * 1024 ))
fi
cp "$a" "$work/original.ulvr"
bytes=$(stat -c %s "$a")

declare -A best_time best_rss best_busy
measure() {  # name, command...
    local name=$1
    shift
    local log=$work/time.log
    /usr/bin/time -f "%e %M %U %S" -o "$log" "$@" >/dev/null 2>&1 || true
    # The last line: a command that exits non-zero (verify of a damaged
    # archive) makes time write a line of its own first.
    read -r t rss user sys < <(tail -n 1 "$log")
    if [[ -z ${best_time[$name]:-} ]] || awk "BEGIN{exit !($t < ${best_time[$name]})}"; then
        best_time[$name]=$t
        best_rss[$name]=$rss
        best_busy[$name]=$(awk "BEGIN{printf \"%.1f\", ($t > 0 ? ($user + $sys) / $t : 0)}")
    fi
}

cat "$a" >/dev/null
load_before=$(cut -d' ' -f1-3 /proc/loadavg)  # the machine may be shared: said with the figures
for round in $(seq 1 "$repeat"); do
    measure sha256sum sha256sum "$a"
    measure protect "$rescue" protect -p "$percent" "$a"
    measure verify "$rescue" verify "$a"
    cp "$work/original.ulvr" "$work/damaged.ulvr"
    damage_sectors "$work/damaged.ulvr"
    measure verify_damaged "$rescue" verify -R "$a.parity" "$work/damaged.ulvr"
    measure repair "$rescue" repair -R "$a.parity" -o "$work/repaired.ulvr" "$work/damaged.ulvr"
    cmp -s "$work/repaired.ulvr" "$work/original.ulvr" || { echo "rescue_speed: repair did not restore the archive" >&2; exit 1; }
    rm -f "$work/repaired.ulvr"
    measure repair_in_place "$rescue" repair -R "$a.parity" "$work/damaged.ulvr"
    cmp -s "$work/damaged.ulvr" "$work/original.ulvr" || { echo "rescue_speed: repair in place did not restore the archive" >&2; exit 1; }
    rm -f "$work/damaged.ulvr" "$work"/damaged.ulvr.damaged*
    sync
    measure copy sh -c 'cp "$1" "$2" && sync' sh "$a" "$work/copy.ulvr"
    rm -f "$work/copy.ulvr"
    if [[ -z ${NO_PAR2:-} ]]; then
        rm -f "$work"/*.par2
        measure par2_create par2 create -q -q -r"$percent" "$a.par2" "$a"
        measure par2_verify par2 verify -q -q "$a.par2"
        damage_sectors "$a"
        measure par2_repair par2 repair -q -q "$a.par2"
        cmp -s "$a" "$work/original.ulvr" || { echo "rescue_speed: par2 did not restore the archive" >&2; exit 1; }
        rm -f "$a".[0-9]*
    fi
done

ratio() { awk "BEGIN{printf \"%.1f\", $1 / $2}"; }
printf 'archive %d bytes, record -p %d: %d bytes' "$bytes" "$percent" "$(stat -c %s "$a.parity")"
[[ -n ${NO_PAR2:-} ]] || printf ', par2 -r%d: %d bytes' "$percent" "$(cat "$work"/*.par2 | wc -c)"
printf '; fastest of %d rounds, %d threads; load average %s at the start, %s at the end\n\n' "$repeat" \
    "${ULVAR_THREADS:-$(nproc)}" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '| command | seconds | peak RSS (MiB) | threads busy |\n|---|---|---|---|\n'
for name in sha256sum protect verify verify_damaged repair repair_in_place copy par2_create par2_verify par2_repair; do
    [[ -n ${best_time[$name]:-} ]] || continue
    printf '| %s | %s | %.1f | %s |\n' "$name" "${best_time[$name]}" "$(awk "BEGIN{print ${best_rss[$name]} / 1024}")" \
        "${best_busy[$name]}"
done
echo
echo "protect is $(ratio "${best_time[sha256sum]}" "${best_time[protect]}")x faster than sha256sum (target 3x)"
echo "verify is $(ratio "${best_time[sha256sum]}" "${best_time[verify]}")x faster than sha256sum (target 4x)"
echo "verify of the damaged archive takes $(ratio "${best_time[verify_damaged]}" "${best_time[verify]}")x the time of verify of the intact one (target at most 2x)"
echo "repair -o takes $(ratio "${best_time[repair]}" "${best_time[copy]}")x the time of cp && sync (target at most 1.3x)"
echo "repair in place takes $(ratio "${best_time[repair_in_place]}" "${best_time[copy]}")x the time of cp && sync (target at most 1.3x)"
if [[ -z ${NO_PAR2:-} ]]; then
    echo "protect is $(ratio "${best_time[par2_create]}" "${best_time[protect]}")x faster than par2 create (target 10x)"
    echo "repair -o of 8 zeroed sectors is $(ratio "${best_time[par2_repair]}" "${best_time[repair]}")x faster than par2 repair (target 10x)"
    echo "repair in place of 8 zeroed sectors is $(ratio "${best_time[par2_repair]}" "${best_time[repair_in_place]}")x faster than par2 repair (target 10x)"
fi
