#!/usr/bin/env bash
# Round-trips one stored (level 0) entry larger than 4 GiB through
# encode_entry / decode_entry and checks every size exactly.
#
#   bench/large_entry.sh [build-dir] [bytes]
#
# The entry is 5 GiB by default. Encoding and decoding each hold about three
# copies of it (input or stored data, payload, output), so 5 GiB needs about
# 16 GiB of free memory. Without an explicit size the script steps down from
# 5 GiB (by 256 MiB, staying above 4 GiB) to what the available memory holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bytes=${2:-5368709120}
test_binary="$build/tests/codec_entry_test"
if [[ ! -x $test_binary ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc)" --target codec_entry_test
fi
# About three copies of the entry (the stored one a little larger) coexist,
# plus 1 GiB for the rest.
need_kib() { echo $(( $1 / 1024 * 16 / 5 + 1048576 )); }
avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
if [[ $# -lt 2 ]]; then
    # Default: 5 GiB, or the largest multiple of 256 MiB above 4 GiB that fits now.
    step=268435456
    while (( bytes > 4294967296 + step && $(need_kib "$bytes") > avail_kib )); do
        bytes=$(( bytes - step ))
    done
fi
if (( $(need_kib "$bytes") > avail_kib )); then
    echo "large_entry: $bytes bytes need about $(( $(need_kib "$bytes") / 1048576 )) GiB," \
         "only $(( avail_kib / 1048576 )) GiB available" >&2
    exit 1
fi
echo "large_entry: $bytes bytes at level 0, t = 8, rs_level 2"
start=$(date +%s)
ULVAR_LARGE_TESTS=1 ULVAR_LARGE_BYTES=$bytes \
    "$test_binary" --gtest_filter='EntryLarge.*'
echo "large_entry: $(( $(date +%s) - start )) s"
