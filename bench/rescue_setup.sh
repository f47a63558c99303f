# Sourced by the benchmarks of ulvar-rescue, after they set here (their own
# folder) and set -euo pipefail.
#
# rescue_setup NAME [build dir] sets build, ulvar and rescue (the programs,
# which must be built) and work: a new temporary directory named after NAME,
# removed on exit unless KEEP is set.
rescue_setup() {
    local name=$1
    build=$(cd "${2:-$here/../build}" && pwd)
    ulvar=$build/ulvar
    rescue=$build/ulvar-rescue
    local program
    for program in "$ulvar" "$rescue"; do
        if [[ ! -x $program ]]; then
            echo "$name: no binary at $program (pass the build directory)" >&2
            exit 1
        fi
    done
    work=$(mktemp -d "${TMPDIR:-/tmp}/ulvar-$name-XXXXXX")
    trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
}

# random_archive PATH KIB: an archive of KIB KiB of random data in files of
# at most 8 MiB, stored (-0, with BCH and Reed-Solomon).
random_archive() {
    local data
    data=$(mktemp -d "$work/data-XXXXXX")
    mkdir "$data/data"
    local left=$2 i=0 chunk
    while (( left > 0 )); do
        chunk=$(( left < 8192 ? left : 8192 ))
        i=$(( i + 1 ))
        head -c $(( chunk << 10 )) /dev/urandom >"$data/data/f$i.bin"
        left=$(( left - chunk ))
    done
    (cd "$data" && "$ulvar" -0 -c data a.ulvr >/dev/null)
    mv "$data/a.ulvr" "$1"
    rm -rf "$data"
}

# damage_sectors PATH: zeroes 8 distinct 512-byte sectors of the file, the
# same ones for every file of its size.
damage_sectors() {
    local bytes s
    bytes=$(stat -c %s "$1")
    for s in $(python3 -c "import random; r=random.Random(8); print(' '.join(str(s) for s in sorted(r.sample(range($bytes // 512), 8))))"); do
        dd if=/dev/zero of="$1" bs=512 seek="$s" count=1 conv=notrunc status=none
    done
}

# measure CMD...: the fastest of $repeat runs (default 1) of CMD, as
# "SECONDS PEAK_RSS_MIB"; with $limit set, a run is stopped after that many
# seconds and the result is "- -".
measure() {
    local best="" rss="" t m r
    for ((r = 0; r < ${repeat:-1}; r++)); do
        if [[ -n ${limit:-} ]]; then
            /usr/bin/time -f "%e %M" -o "$work/time" timeout "$limit" "$@" >/dev/null 2>"$work/err" || true
            if grep -q "status 124\|terminated by signal" "$work/time"; then
                echo "- -"
                return
            fi
        else
            /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || true
        fi
        read -r t m < <(tail -n 1 "$work/time")
        if [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then
            best=$t
            rss=$m
        fi
    done
    echo "$best $((rss / 1024))"
}
