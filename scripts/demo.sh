#!/usr/bin/env bash
# Builds ulvar, archives the project's own src/ folder, tests the archive,
# lists it and extracts it again, comparing the result with the original.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
ulvar=$root/build/ulvar
work=$(mktemp -d "${TMPDIR:-/tmp}/ulvar-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$root"
"$ulvar" -c -y src "$work/src.ulvr"
"$ulvar" -t "$work/src.ulvr"
"$ulvar" -tr "$work/src.ulvr"
"$ulvar" -d -y "$work/src.ulvr" "$work/out"
diff -r src "$work/out/src" && echo "extracted tree is identical to src/"
