#!/usr/bin/env bash
# Sizes of trees of many small files: ulvar -c (one entry, one lzip stream
# per file) against `tar | plzip -6` (one solid stream), and the solid way
# through ulvar (`tar cf`, then `ulvar -c` of the tar file), each also with
# a recovery record (`ulvar-rescue protect`, default share).
#
# Prints a Markdown table; the trees default to real ones of this system.
#
# Usage: bench/small_files.sh [DIR ...]
#   ULVAR, ULVAR_RESCUE  the programs (default: build/ulvar, build/ulvar-rescue)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
ulvar=${ULVAR:-$here/../build/ulvar}
rescue=${ULVAR_RESCUE:-$here/../build/ulvar-rescue}
(($# > 0)) || set -- /usr/share/doc /usr/include /usr/share/locale
for tool in tar plzip; do
    command -v "$tool" >/dev/null || { echo "small_files: $tool is not installed" >&2; exit 1; }
done
[[ -x $ulvar && -x $rescue ]] || { echo "small_files: build ulvar and ulvar-rescue first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ulvar-small-XXXXXX")
trap 'rm -rf "$work"' EXIT
size() { stat -c %s "$1"; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }

echo "| tree | files | tar | tar \\| plzip -6 | ulvar -c | ulvar / plzip | ulvar -c of the tar | + record (10%) |"
echo "|---|---|---|---|---|---|---|---|"
for tree in "$@"; do
    [[ -d $tree ]] || continue
    name=$(basename "$tree")
    parent=$(dirname "$tree")
    files=$(find "$tree" -type f 2>/dev/null | wc -l)
    tar cf "$work/$name.tar" -C "$parent" "$name" 2>/dev/null || true
    plzip -6 -c "$work/$name.tar" >"$work/$name.tar.lz"
    "$ulvar" -c -y "$tree" "$work/$name.ulvr" >/dev/null 2>&1 || true
    "$ulvar" -c -y "$work/$name.tar" "$work/$name.tar.ulvr" >/dev/null
    "$rescue" protect "$work/$name.tar.ulvr" >/dev/null
    plain=$(size "$work/$name.tar.lz")
    each=$(size "$work/$name.ulvr")
    solid=$(size "$work/$name.tar.ulvr")
    record=$(size "$work/$name.tar.ulvr.parity")
    echo "| $tree | $files | $(mb "$(size "$work/$name.tar")") | $(mb "$plain") | $(mb "$each") |" \
         "$(ratio "$each" "$plain") | $(mb "$solid") ($(ratio "$solid" "$plain")) | $(mb $((solid + record))) |"
    rm -f "$work/$name".*
done
