#!/usr/bin/env bash
# Times `ulvar -c` against `lzip` on the same input, at levels 0, 6 and 9.
#
# The input (about SIZE_MB megabytes of text, random bytes and real binaries)
# is generated into a temporary directory. ulvar compresses each file whole
# into one lzip member, so lzip runs once per file at the same level; the
# ratio ulvar/lzip shows what the error-correction layers (SHA-256, CRC-16,
# BCH, Reed-Solomon) and the archive cost on top of lzlib's own work. Level 0
# compares `ulvar -0` (store, then BCH and Reed-Solomon) with a plain copy
# and with `lzip -0`.
#
# Usage: bench/create_vs_lzip.sh [path/to/ulvar]
#   SIZE_MB  approximate input size in MiB (default 300)
#   REPEAT   runs per measurement, the fastest is reported (default 1)
#   LEVELS   levels to measure (default "0 6 9")
#   KEEP     set to keep the temporary directory
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
ulvar=${1:-${ULVAR:-$here/../build/ulvar}}
size_mb=${SIZE_MB:-300}
repeat=${REPEAT:-1}
levels=${LEVELS:-0 6 9}

if [[ ! -x $ulvar ]]; then
    echo "create_vs_lzip: no ulvar binary at $ulvar (pass its path)" >&2
    exit 1
fi
if ! command -v lzip >/dev/null; then
    echo "create_vs_lzip: lzip is not installed" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ulvar-bench-XXXXXX")
cleanup() { [[ -n ${KEEP:-} ]] || rm -rf "$work"; }
trap cleanup EXIT
input=$work/input
mkdir -p "$input"

# Roughly: 45% text, 25% incompressible, 30% real binaries.
text_mb=$((size_mb * 45 / 100))
random_mb=$((size_mb * 25 / 100))
binary_mb=$((size_mb - text_mb - random_mb))

echo "generating ${size_mb} MiB of input in $input ..." >&2
# Text: word text of bench/gen_text.sh.
. "$here/gen_text.sh"
part=$((text_mb / 3))
for i in 1 2 3; do gen_text $((part * 1048576)) "$i" > "$input/text$i.txt"; done
part=$((random_mb / 2))
for i in 1 2; do head -c $((part * 1048576)) /dev/urandom > "$input/random$i.bin"; done
# Binaries: the system's libraries and programs, concatenated.
{
    for ((k = 0; k < 50; k++)); do
        find /usr/lib /usr/bin -type f -size +16k -print0 2>/dev/null | sort -z |
            xargs -0 cat 2>/dev/null || true
    done
} | head -c $((binary_mb * 1048576)) > "$input/binaries.bin" || true
du -sh "$input" >&2

# Sets elapsed to the seconds of the fastest of $repeat runs of "$@" (run in
# this shell, so that the functions below can count bytes).
time_best() {
    local best="" start end t
    for ((r = 0; r < repeat; r++)); do
        start=$(date +%s%N)
        "$@" >/dev/null
        end=$(date +%s%N)
        t=$((end - start))
        if [[ -z $best || $t -lt $best ]]; then best=$t; fi
    done
    elapsed=$(awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }')
}

lzip_each() {
    local level=$1 f
    for f in "$input"/*; do
        lzip "-$level" -c "$f" > "$work/lzip.out"
        lzip_bytes=$((lzip_bytes + $(stat -c %s "$work/lzip.out")))
    done
}
copy_each() {
    local f
    for f in "$input"/*; do cat "$f" > "$work/copy.out"; done
}
ulvar_create() {
    "$ulvar" -c -y "-$1" "$input" "$work/out.ulvr"
}

input_bytes=$(cat "$input"/* | wc -c)
echo "input: $input_bytes bytes in $(ls "$input" | wc -l) files; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-6s %10s %10s %8s %14s %14s\n" level ulvar_s lzip_s ratio ulvar_bytes lzip_bytes
for level in $levels; do
    time_best ulvar_create "$level"
    u=$elapsed
    u_bytes=$(stat -c %s "$work/out.ulvr")
    lzip_bytes=0
    time_best lzip_each "$level"
    l=$elapsed
    lzip_bytes=$((lzip_bytes / repeat))
    ratio=$(awk -v u="$u" -v l="$l" 'BEGIN { printf "%.3f", u / l }')
    printf "%-6s %10s %10s %8s %14s %14s\n" "$level" "$u" "$l" "$ratio" "$u_bytes" "$lzip_bytes"
    if [[ $level == 0 ]]; then
        time_best copy_each
        c=$elapsed
        ratio=$(awk -v u="$u" -v c="$c" 'BEGIN { printf "%.3f", u / c }')
        printf "%-6s %10s %10s %8s %14s %14s\n" "copy" "$u" "$c" "$ratio" "$u_bytes" "$input_bytes"
    fi
done
echo "ratio = ulvar time / lzip time (per-file lzip at the same level); 'copy' compares -0 with cat."
