#!/usr/bin/env bash
# Runs every libFuzzer target for the given number of seconds (default 60)
# each, starting from the committed seed corpus. New inputs go to
# fuzz/out/<target>/; crashing inputs to fuzz/out/crashes/, to be added to
# fuzz/corpus/<target>/ once fixed. Usage: scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
ULVAR_WANT_CLANG=1 bash "$root/scripts/deps.sh"
build=$root/build-fuzz
CXX=clang++ cmake -S "$root" -B "$build" -DULVAR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cpp; do t=$(basename "$f" _fuzz.cpp); targets+=("$t"); done
fi
mkdir -p "$root/fuzz/out/crashes"
status=0
for t in "${targets[@]}"; do
  mkdir -p "$root/fuzz/out/$t"
  echo "== $t: ${seconds}s"
  if ! "$build/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
       -artifact_prefix="$root/fuzz/out/crashes/${t}-" -print_final_stats=1 \
       "$root/fuzz/out/$t" "$root/fuzz/corpus/$t" 2>"$root/fuzz/out/$t.log"; then
    echo "   FINDING: see $root/fuzz/out/$t.log"; status=1
  fi
  grep -E 'stat::number_of_executed_units|cov: ' "$root/fuzz/out/$t.log" | tail -2 || true
done
exit $status
