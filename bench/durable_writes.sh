#!/usr/bin/env bash
# The cost of making what ulvar reports as written survive a power cut,
# side by side with the peers doing the same work durably, in one run:
#
#   1. `ulvar -c -0` of one large file (stored: its own syncs and its
#      error-correction layers) against `dd bs=8M conv=fsync` writing as
#      many bytes as the archive has.            goal: at most 1.3x
#   2. `ulvar -d` of a tree of many small files against `tar -x` of the
#      same tree followed by `sync`.             goal: at most 1.5x
#
# Each pair runs REPEAT times, alternating, into fresh outputs; the median
# of each side is reported. To tell what the syncs themselves cost from the
# rest of ulvar's work, each ulvar command also runs with fsync, fdatasync
# and syncfs made no-ops (an LD_PRELOAD shim built with cc, when there is
# one): "no syncs" is that time, "syncs cost" the ratio of the two. The outputs are removed (and the removal
# synced) between runs so that no run pays for another's write-back.
#
# Usage: bench/durable_writes.sh [path/to/ulvar]
#   SIZE_MB  size of the large file in MiB (default 1024)
#   FILES    number of small files (default 4000), in directories of 100
#   REPEAT   runs of each command (default 3)
#   KEEP     set to keep the temporary directory
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
ulvar=${1:-${ULVAR:-$here/../build/ulvar}}
size_mb=${SIZE_MB:-1024}
files=${FILES:-4000}
repeat=${REPEAT:-3}

[[ $ulvar == /* ]] || ulvar=$PWD/$ulvar
if [[ ! -x $ulvar ]]; then
    echo "durable_writes: no ulvar binary at $ulvar (pass its path)" >&2
    exit 1
fi
for tool in dd tar sync; do
    command -v "$tool" >/dev/null || { echo "durable_writes: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ulvar-bench-XXXXXX")
cleanup() { [[ -n ${KEEP:-} ]] || rm -rf "$work"; }
trap cleanup EXIT

# Seconds a command takes, to the millisecond.
seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$start $end" | awk '{ printf "%.3f\n", $2 - $1 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Removes the outputs of a run and lets their write-back settle first.
settle() { rm -rf "$@"; sync; }

report() {  # name, ulvar seconds, ulvar seconds without syncs, peer name, peer seconds, goal
    awk -v n="$1" -v u="$2" -v q="$3" -v p="$4" -v s="$5" -v g="$6" 'BEGIN {
        r = s > 0 ? u / s : 0
        printf "%-28s ulvar %7.3f s   %-20s %7.3f s   ratio %.2fx (goal at most %.1fx) %s\n",
               n, u, p, s, r, g, r <= g ? "met" : "NOT met"
        if (q != "")
            printf "%-28s ulvar %7.3f s without syncs: the syncs cost %.2fx\n", "", q, (q > 0 ? u / q : 0)
    }'
}

# fsync, fdatasync and syncfs as no-ops, for the comparison only.
nosync=
if command -v cc >/dev/null; then
    printf '%s\n' 'int fsync(int fd) { (void)fd; return 0; }' 'int fdatasync(int fd) { (void)fd; return 0; }' \
        'int syncfs(int fd) { (void)fd; return 0; }' > "$work/nosync.c"
    cc -shared -fPIC -O2 -o "$work/nosync.so" "$work/nosync.c" && nosync=$work/nosync.so
fi
unsynced() { [[ -n $nosync ]] && LD_PRELOAD=$nosync "$@"; }

echo "generating a ${size_mb} MiB file and a tree of ${files} small files in $work ..." >&2
head -c $((size_mb * 1048576)) /dev/urandom > "$work/big.bin"
tree=$work/tree
for ((i = 0; i < files; i++)); do
    dir=$tree/d$((i / 100))
    [[ -d $dir ]] || mkdir -p "$dir"
    head -c $((512 + (i * 7919) % 7680)) /dev/urandom > "$dir/f$i"
done
(cd "$work" && "$ulvar" -c tree tree.ulvr >/dev/null && tar -cf tree.tar tree)
sync

# 1. A large file, stored.
"$ulvar" -c -0 "$work/big.bin" "$work/probe.ulvr" >/dev/null
archive_bytes=$(stat -c %s "$work/probe.ulvr")
settle "$work/probe.ulvr"
ulvar_c=() dd_c=() free_c=()
for ((k = 0; k < repeat; k++)); do
    ulvar_c+=("$(seconds "$ulvar" -c -0 "$work/big.bin" "$work/out.ulvr")")
    settle "$work/out.ulvr"
    if [[ -n $nosync ]]; then
        free_c+=("$(seconds unsynced "$ulvar" -c -0 "$work/big.bin" "$work/out.ulvr")")
        settle "$work/out.ulvr"
    fi
    dd_c+=("$(seconds dd if=/dev/zero of="$work/out.dd" bs=8M count="$archive_bytes" iflag=count_bytes conv=fsync)")
    settle "$work/out.dd"
done

# 2. A tree of small files.
ulvar_d=() tar_x=() free_d=()
for ((k = 0; k < repeat; k++)); do
    mkdir "$work/x-ulvar" "$work/x-tar"
    ulvar_d+=("$(seconds "$ulvar" -d "$work/tree.ulvr" "$work/x-ulvar")")
    tar_x+=("$(seconds sh -c "tar -xf '$work/tree.tar' -C '$work/x-tar' && sync")")
    settle "$work/x-ulvar" "$work/x-tar"
    if [[ -n $nosync ]]; then
        mkdir "$work/x-ulvar"
        free_d+=("$(seconds unsynced "$ulvar" -d "$work/tree.ulvr" "$work/x-ulvar")")
        settle "$work/x-ulvar"
    fi
done

echo "runs: ${repeat}; archive of the large file: ${archive_bytes} bytes; small files: ${files}"
median_of() { [[ $# -gt 0 ]] && printf '%s\n' "$@" | median; }
report "-c -0 of ${size_mb} MiB" "$(median_of "${ulvar_c[@]}")" "$(median_of "${free_c[@]}")" \
       "dd bs=8M conv=fsync" "$(median_of "${dd_c[@]}")" 1.3
report "-d of ${files} small files" "$(median_of "${ulvar_d[@]}")" "$(median_of "${free_d[@]}")" \
       "tar -x, then sync" "$(median_of "${tar_x[@]}")" 1.5
