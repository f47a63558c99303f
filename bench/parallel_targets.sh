#!/usr/bin/env bash
# Measures ulvar's bounded memory and use of every core, side by side with
# its peers in one run, and prints the ratios:
#
#   big    1 GiB of random bytes at -0: peak RSS of -c, -t and -d, and the
#          time of -c against sha256sum of the same file;
#   tree   160 text files (80 MiB) at -6: the default thread count against
#          ULVAR_THREADS=1 (creation and test; the archives must be the same
#          bytes), and creation against `tar -cf - | plzip -6`;
#   single one 128 MiB text file at -6 against `plzip -6` on the same file.
#
# Usage: bench/parallel_targets.sh [path/to/ulvar]
#   PARTS   which parts to run (default "big tree single")
#   REPEAT  runs per measurement, the fastest is reported (default 1)
#   KEEP    set to keep the temporary directory
# Times are wall-clock seconds; the machine may be shared, so only the
# ratios of measurements taken here, one after another, mean anything.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
ulvar=${1:-${ULVAR:-$here/../build/ulvar}}
parts=${PARTS:-big tree single}
repeat=${REPEAT:-1}

[[ -x $ulvar ]] || { echo "parallel_targets: no ulvar binary at $ulvar" >&2; exit 1; }
for tool in plzip tar sha256sum /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "parallel_targets: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ulvar-parallel-XXXXXX")
cleanup() { [[ -n ${KEEP:-} ]] || rm -rf "$work"; }
trap cleanup EXIT

. "$here/gen_text.sh"

# measure NAME CMD...: runs CMD $repeat times, keeps the fastest wall time
# in T[NAME] and the largest peak RSS (KiB) in M[NAME], over every call with
# that NAME (so that alternating calls compare two tools under the same load).
declare -A T M
measure() {
    local name=$1 best=${T[$1]:-} rss=${M[$1]:-0} out
    shift
    for ((r = 0; r < repeat; r++)); do
        /usr/bin/time -o "$work/time.out" -f '%e %M' "$@" >/dev/null 2>"$work/stderr.out" ||
            { echo "parallel_targets: $name failed:" >&2; cat "$work/stderr.out" >&2; exit 1; }
        out=$(tail -1 "$work/time.out")
        local t=${out% *} m=${out#* }
        if [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
        (( m > rss )) && rss=$m
    done
    T[$name]=$best
    M[$name]=$rss
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
line() { printf "  %-44s %8s s %10s MiB\n" "$1" "${T[$2]}" "$(( ${M[$2]} / 1024 ))"; }

echo "ulvar: $ulvar; $(nproc) online cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"

if [[ " $parts " == *" big "* ]]; then
    head -c 1073741824 /dev/urandom > "$work/big"
    measure sha sha256sum "$work/big"
    measure big_c "$ulvar" -c -0 -y "$work/big" "$work/big.ulvr"
    measure big_t "$ulvar" -t "$work/big.ulvr"
    mkdir -p "$work/out"
    measure big_d "$ulvar" -d -y "$work/big.ulvr" "$work/out"
    cmp -s "$work/big" "$work/out/big" || { echo "parallel_targets: -d restored other bytes" >&2; exit 1; }
    rm -f "$work/out/big" "$work/big.ulvr"
    echo "big: 1 GiB random at -0"
    line "sha256sum" sha
    line "ulvar -c -0" big_c
    line "ulvar -t" big_t
    line "ulvar -d" big_d
    echo "  ratio sha256sum / ulvar -c -0 time:          $(ratio "${T[sha]}" "${T[big_c]}")  (target >= 3)"
    echo "  peak RSS -c / -t / -d (MiB):                 $(( ${M[big_c]} / 1024 )) / $(( ${M[big_t]} / 1024 )) / $(( ${M[big_d]} / 1024 ))  (target < 256 each)"
    rm -f "$work/big"
fi

if [[ " $parts " == *" tree "* ]]; then
    mkdir -p "$work/tree"
    for i in $(seq -w 1 160); do gen_text 524288 "$i" > "$work/tree/file$i.txt"; done
    measure tree_c1 env ULVAR_THREADS=1 "$ulvar" -c -6 -y "$work/tree" "$work/tree1.ulvr"
    measure tree_c env -u ULVAR_THREADS "$ulvar" -c -6 -y "$work/tree" "$work/tree.ulvr"
    measure tree_plzip sh -c "tar -C '$work' -cf - tree | plzip -6 > '$work/tree.tar.lz'"
    measure tree_t1 env ULVAR_THREADS=1 "$ulvar" -t "$work/tree.ulvr"
    measure tree_t env -u ULVAR_THREADS "$ulvar" -t "$work/tree.ulvr"
    same=no
    cmp -s "$work/tree1.ulvr" "$work/tree.ulvr" && same=yes
    echo "tree: 160 text files, $(du -sm "$work/tree" | cut -f1) MiB, at -6"
    line "ulvar -c -6, ULVAR_THREADS=1" tree_c1
    line "ulvar -c -6, default threads" tree_c
    line "tar | plzip -6" tree_plzip
    line "ulvar -t, ULVAR_THREADS=1" tree_t1
    line "ulvar -t, default threads" tree_t
    echo "  ratio -c one thread / default:               $(ratio "${T[tree_c1]}" "${T[tree_c]}")  (target >= 8)"
    echo "  ratio tar|plzip / ulvar -c:                  $(ratio "${T[tree_plzip]}" "${T[tree_c]}")  (target > 1)"
    echo "  ratio -t one thread / default:               $(ratio "${T[tree_t1]}" "${T[tree_t]}")  (target >= 6)"
    echo "  archives byte-identical:                     $same"
    rm -rf "$work/tree" "$work"/tree*.ulvr "$work/tree.tar.lz"
fi

if [[ " $parts " == *" single "* ]]; then
    gen_text 134217728 99 > "$work/single.txt"
    # Alternately, so that a change of load weighs on both alike.
    for ((round = 0; round < 2; round++)); do
        measure single_c "$ulvar" -c -6 -y "$work/single.txt" "$work/single.ulvr"
        measure single_plzip sh -c "plzip -6 -c '$work/single.txt' > '$work/single.txt.lz'"
    done
    echo "single: one 128 MiB text file at -6"
    line "ulvar -c -6" single_c
    line "plzip -6" single_plzip
    echo "  ratio ulvar / plzip time:                    $(ratio "${T[single_c]}" "${T[single_plzip]}")  (target <= 1)"
fi
