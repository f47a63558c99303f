#!/usr/bin/env bash
# What bounds `ulvar -d` of a tree of small files: side by side in one run,
# ulvar -d with one thread and with the default, the system calls of its
# publication alone (fs_publish_floor_bench: the same files written to
# temporaries, synced, renamed and synced, with no archive and no decoding),
# the same calls without the renames, and the peer, `plzip -d | tar -x`,
# with and without a sync after it. Prints each time with its user and
# system seconds, and the ratios that say how far -d is from its floor:
#
#   ulvar -d / publication floor, default threads (1 would be the floor);
#   publication floor, one thread / default (the most the threads can give
#   when every file must be synced before its rename);
#   sys / user of the peer and of the floor.
#
# Usage: bench/restore_floor.sh [TREE...]   (default: /usr/include)
#   ULVAR    the ulvar binary (default build/ulvar)
#   FLOOR    the floor program (default build/bench/fs_publish_floor_bench)
#   REPEAT   runs per measurement, the fastest is reported (default 3)
# Everything is written into ${TMPDIR:-/tmp}; the load is printed with each
# tree, since only ratios taken in one run mean anything on a shared machine.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
ulvar=${ULVAR:-$here/../build/ulvar}
floor=${FLOOR:-$here/../build/bench/fs_publish_floor_bench}
repeat=${REPEAT:-3}
[[ $# -gt 0 ]] || set -- /usr/include
for tool in "$ulvar" "$floor"; do
    [[ -x $tool ]] || { echo "restore_floor: no binary at $tool" >&2; exit 1; }
done
for tool in plzip tar /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "restore_floor: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ulvar-floor-XXXXXX")
trap 'rm -rf "$work"' EXIT
cores=$(nproc)

declare -A T U S
bench=restore_floor
. "$here/best_time.sh"
# Every run writes into an empty $work/out.
PREP="rm -rf '$work/out' && mkdir '$work/out' && sync"
row() { printf "  %-44s %7s s  user %6s  sys %6s  sys/user %s\n" "$1" "${T[$2]}" "${U[$2]}" "${S[$2]}" "$(ratio "${S[$2]}" "${U[$2]}")"; }

for tree in "$@"; do
    name=$(basename "$tree")
    src=$work/$name
    cp -a "$tree" "$src"
    find "$src" ! -type f ! -type d -delete
    files=$(find "$src" -type f | wc -l)
    "$ulvar" -c -6 -y "$src" "$work/tree.ulvr" >/dev/null
    tar -C "$work" -cf - "$name" | plzip -6 >"$work/tree.tar.lz"
    out=$work/out
    for ((round = 0; round < 2; round++)); do
        measure d_1 env ULVAR_THREADS=1 "$ulvar" -d -y "$work/tree.ulvr" "$out"
        measure d_n env -u ULVAR_THREADS "$ulvar" -d -y "$work/tree.ulvr" "$out"
        measure floor_1 "$floor" "$src" "$out" rename 1
        measure floor_n "$floor" "$src" "$out" rename "$cores"
        measure direct_n "$floor" "$src" "$out" direct "$cores"
        measure peer sh -c "plzip -d -c '$work/tree.tar.lz' | tar -C '$out' -xf -"
        measure peer_sync sh -c "plzip -d -c '$work/tree.tar.lz' | tar -C '$out' -xf - && sync -f '$out'"
    done
    echo "$tree: $files files, $cores cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"
    row "ulvar -d, ULVAR_THREADS=1" d_1
    row "ulvar -d, default threads" d_n
    row "publication floor (rename), one thread" floor_1
    row "publication floor (rename), $cores threads" floor_n
    row "the same calls without renames, $cores threads" direct_n
    row "plzip -d | tar -x" peer
    row "plzip -d | tar -x && sync" peer_sync
    printf "  %-44s %7s\n" "ulvar -d / floor, default threads" "$(ratio "${T[d_n]}" "${T[floor_n]}")"
    printf "  %-44s %7s\n" "ulvar -d: one thread / default" "$(ratio "${T[d_1]}" "${T[d_n]}")"
    printf "  %-44s %7s\n" "floor: one thread / default" "$(ratio "${T[floor_1]}" "${T[floor_n]}")"
    printf "  %-44s %7s\n" "floor, default threads, as 1-thread ulvar -d" "$(ratio "${T[d_1]}" "${T[floor_n]}")"
    for key in "${!T[@]}"; do unset "T[$key]" "U[$key]" "S[$key]"; done
    rm -rf "$src" "$work/out" "$work/tree.ulvr" "$work/tree.tar.lz"
done
