#!/usr/bin/env bash
# Measures the decoding of single large files side by side with plzip and
# lzip in one run, and prints every goal next to its measured ratio:
#
#   text    one 128 MiB text file at -6: -t and -d with the default threads
#           within 1.1x of `plzip -d` (to /dev/null, and to a file; -d is
#           also set beside that file synced with its directory, as -d
#           makes it), and
#           -t with ULVAR_THREADS=1 within 1.10x of `lzip -t`;
#   memory  peak RSS of -t and -d of that file and of a 2 GiB sparse file
#           at -6, at most 2x that of `plzip -d` on the same data.
#   hash    our SHA-256 against `openssl speed` (one stream, in memory), and
#           the floor it sets for -t of the text file: the file's SHA-256
#           runs in order, so the 7/8 of it behind the first member is
#           hashed after that member is decoded; the floor is the decode of
#           one member alone (`plzip -d`, one thread) plus that hash time,
#           next to `plzip -d` of the whole file.
#
# Usage: bench/big_decode.sh [path/to/ulvar]
#   PARTS   which parts to run (default "text memory"; "hash" needs the
#           benchmark build beside ulvar, bench/codec_checksum_bench)
#   REPEAT  runs per measurement, the fastest is reported (default 1)
#   KEEP    set to keep the temporary directory
# Times are wall-clock seconds; the machine may be shared, so only the
# ratios of measurements taken here, one after another, mean anything.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
ulvar=${1:-${ULVAR:-$here/../build/ulvar}}
parts=${PARTS:-text memory}
repeat=${REPEAT:-1}

[[ -x $ulvar ]] || { echo "big_decode: no ulvar binary at $ulvar" >&2; exit 1; }
for tool in plzip lzip /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "big_decode: $tool is not installed" >&2; exit 1; }
done
# The one-thread peer is lzip itself. Debian's alternatives may make `lzip`
# plzip, which decodes a multi-member file on every core: take the real
# lzip beside it then.
lzip=lzip
if lzip --version 2>/dev/null | head -1 | grep -q '^plzip'; then
    lzip=$(command -v lzip.lzip) ||
        { echo "big_decode: lzip is plzip here, and lzip.lzip is not installed" >&2; exit 1; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ulvar-big-XXXXXX")
cleanup() { [[ -n ${KEEP:-} ]] || rm -rf "$work"; }
trap cleanup EXIT

. "$here/gen_text.sh"

# measure NAME CMD...: runs CMD $repeat times and keeps, over every call
# with that NAME, the fastest wall time in T[NAME] and the largest peak
# RSS (KiB) in M[NAME]. A file named in $fresh is removed before each run.
declare -A T M
fresh=
measure() {
    local name=$1 out t m
    shift
    for ((r = 0; r < repeat; r++)); do
        [[ -z $fresh ]] || rm -f "$fresh"
        /usr/bin/time -o "$work/time.out" -f '%e %M' "$@" >/dev/null 2>"$work/stderr.out" ||
            { echo "big_decode: $name failed:" >&2; cat "$work/stderr.out" >&2; exit 1; }
        read -r t m < <(tail -1 "$work/time.out")
        if [[ -z ${T[$name]:-} ]] || awk -v a="$t" -v b="${T[$name]}" 'BEGIN { exit !(a < b) }'; then
            T[$name]=$t
        fi
        if (( m > ${M[$name]:-0} )); then M[$name]=$m; fi
    done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
atmost() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }' && echo met || echo MISSED; }
row() { printf "  %-40s %7s s %8s MiB\n" "$1" "${T[$2]}" "$(( ${M[$2]} / 1024 ))"; }
goal() { printf "  %-40s %7s   goal %-8s %s\n" "$1" "$2" "$3" "$4"; }

echo "ulvar: $ulvar; lzip: $lzip; $(nproc) online cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"

# decode_rows NAME FILE: ulvar -t and -d, plzip -d, alternately.
decode_rows() {
    local name=$1 file=$2
    "$ulvar" -c -6 -y "$file" "$work/$name.ulvr" >/dev/null
    plzip -6 -k -f "$file"
    mkdir -p "$work/out"
    for ((round = 0; round < 2; round++)); do
        measure "${name}_t" env -u ULVAR_THREADS "$ulvar" -t "$work/$name.ulvr"
        measure "${name}_plzip_t" sh -c "plzip -d -c '$file.lz' > /dev/null"
        # Both write a new file, as into an empty directory: replacing the
        # file of the run before would add the freeing of its blocks.
        fresh=$work/out/$(basename "$file")
        measure "${name}_d" env -u ULVAR_THREADS "$ulvar" -d -y "$work/$name.ulvr" "$work/out"
        fresh=$work/out/plzip.out
        measure "${name}_plzip_d" sh -c "plzip -d -c '$file.lz' > '$work/out/plzip.out'"
        # -d reports a file restored only once it and its directory are on
        # the disk; this is the same decode made as durable.
        measure "${name}_plzip_ds" sh -c "plzip -d -c '$file.lz' > '$work/out/plzip.out' && sync '$work/out/plzip.out' '$work/out'"
        fresh=
    done
    cmp -s "$file" "$work/out/$(basename "$file")" ||
        { echo "big_decode: -d restored other bytes" >&2; exit 1; }
    rm -rf "$work/out"
}

if [[ " $parts " == *" text "* || " $parts " == *" memory "* ]]; then
    gen_text 134217728 99 > "$work/text"
    decode_rows text "$work/text"
    for ((round = 0; round < 2; round++)); do
        measure text_t1 env ULVAR_THREADS=1 "$ulvar" -t "$work/text.ulvr"
        measure text_lzip_t "$lzip" -t "$work/text.lz"
    done
    echo
    echo "text: one 128 MiB text file at -6"
    row "ulvar -t, default threads" text_t
    row "plzip -d -c > /dev/null" text_plzip_t
    row "ulvar -d, default threads" text_d
    row "plzip -d -c > FILE" text_plzip_d
    row "plzip -d -c > FILE && sync FILE DIR" text_plzip_ds
    row "ulvar -t, ULVAR_THREADS=1" text_t1
    row "lzip -t" text_lzip_t
    if [[ " $parts " == *" text "* ]]; then
        r=$(ratio "${T[text_t]}" "${T[text_plzip_t]}")
        goal "-t / plzip -d" "$r" "<= 1.10" "$(atmost "$r" 1.10)"
        r=$(ratio "${T[text_d]}" "${T[text_plzip_d]}")
        goal "-d / plzip -d > FILE" "$r" "<= 1.10" "$(atmost "$r" 1.10)"
        r=$(ratio "${T[text_d]}" "${T[text_plzip_ds]}")
        goal "-d / plzip -d > FILE && sync" "$r" "<= 1.10" "$(atmost "$r" 1.10)"
        r=$(ratio "${T[text_t1]}" "${T[text_lzip_t]}")
        goal "-t one thread / lzip -t" "$r" "<= 1.10" "$(atmost "$r" 1.10)"
    fi
fi

if [[ " $parts " == *" hash "* ]]; then
    checksum_bench=$(dirname "$ulvar")/bench/codec_checksum_bench
    [[ -x $checksum_bench ]] || { echo "big_decode: no $checksum_bench" >&2; exit 1; }
    command -v openssl >/dev/null || { echo "big_decode: openssl is not installed" >&2; exit 1; }
    [[ -f $work/text ]] || gen_text 134217728 99 > "$work/text"
    [[ -f $work/text.lz ]] || plzip -6 -k -f "$work/text"
    head -c 16777216 "$work/text" | plzip -6 > "$work/member.lz"
    ours=0 theirs=0
    for ((round = 0; round < 2 * repeat; round++)); do
        # Bytes per second; the fastest of the rounds counts for each.
        b=$("$checksum_bench" --benchmark_filter='^BM_Sha256Dispatch$' --benchmark_format=csv 2>/dev/null |
            awk -F, '/^"BM_Sha256Dispatch"/ { print $6 }')
        o=$(openssl speed -evp sha256 -bytes 16777216 -seconds 1 2>/dev/null |
            awk '/^sha256/ { sub(/k$/, "", $NF); print $NF * 1000 }')
        ours=$(awk -v a="$b" -v b="$ours" 'BEGIN { print (a > b ? a : b) }')
        theirs=$(awk -v a="$o" -v b="$theirs" 'BEGIN { print (a > b ? a : b) }')
        measure member_plzip_d sh -c "plzip -d -c '$work/member.lz' > /dev/null"
        measure hash_plzip_t sh -c "plzip -d -c '$work/text.lz' > /dev/null"
    done
    rest=$(awk -v r="$ours" 'BEGIN { printf "%.3f", 134217728 * 7 / 8 / r }')
    floor=$(awk -v a="${T[member_plzip_d]}" -v b="$rest" 'BEGIN { printf "%.3f", a + b }')
    echo
    echo "hash: SHA-256 of one stream, and the floor it sets for -t of the text file"
    printf "  %-40s %7.2f GB/s\n" "ulvar SHA-256" "$(awk -v a="$ours" 'BEGIN { print a / 1e9 }')"
    printf "  %-40s %7.2f GB/s\n" "openssl speed -evp sha256" "$(awk -v a="$theirs" 'BEGIN { print a / 1e9 }')"
    r=$(ratio "$theirs" "$ours")
    goal "ulvar / openssl SHA-256 time" "$r" "<= 1.05" "$(atmost "$r" 1.05)"
    row "plzip -d of its first member alone" member_plzip_d
    printf "  %-40s %7s s\n" "SHA-256 of the 7/8 after it" "$rest"
    printf "  %-40s %7s s\n" "floor of -t: the sum" "$floor"
    row "plzip -d -c > /dev/null" hash_plzip_t
    printf "  %-40s %7s\n" "floor / plzip -d" "$(ratio "$floor" "${T[hash_plzip_t]}")"
fi

if [[ " $parts " == *" memory "* ]]; then
    truncate -s 2G "$work/sparse"
    decode_rows sparse "$work/sparse"
    echo
    echo "sparse: a 2 GiB sparse file at -6"
    row "ulvar -t, default threads" sparse_t
    row "ulvar -d, default threads" sparse_d
    row "plzip -d" sparse_plzip_d
    for name in text sparse; do
        peer=$(( ${M[${name}_plzip_t]} > ${M[${name}_plzip_d]} ? ${M[${name}_plzip_t]} : ${M[${name}_plzip_d]} ))
        r=$(ratio "${M[${name}_t]}" "$peer")
        goal "$name: peak RSS -t / plzip -d" "$r" "<= 2" "$(atmost "$r" 2)"
        r=$(ratio "${M[${name}_d]}" "$peer")
        goal "$name: peak RSS -d / plzip -d" "$r" "<= 2" "$(atmost "$r" 2)"
    done
fi

echo
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg) (the figures mean little above a few)"
