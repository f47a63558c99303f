#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a normal build (build/), and a
# build with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/),
# so that every test, corpus replay included, also runs under the sanitizers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
bash "$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"
bash "$root/scripts/build.sh" "$root/build-asan" -DULVAR_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"
