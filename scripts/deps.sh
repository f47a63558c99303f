#!/usr/bin/env bash
# Makes sure the build tools and libraries are present. As root it installs
# what is missing through apt; otherwise it prints the exact command to run.
set -euo pipefail

missing=()
have_header() { [ -e "/usr/include/$1" ] || [ -e "/usr/local/include/$1" ]; }
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
have_header lzlib.h || missing+=(liblz-dev)
have_header gtest/gtest.h || missing+=(libgtest-dev)
have_header benchmark/benchmark.h || missing+=(libbenchmark-dev)
# lzip decodes our blobs in the tests, as an independent reader.
command -v lzip >/dev/null 2>&1 || missing+=(lzip)
# strace shows the tests the order of the syncs and renames that publish a file.
command -v strace >/dev/null 2>&1 || missing+=(strace)
if [ "${ULVAR_WANT_CLANG:-0}" = 1 ]; then
  command -v clang++ >/dev/null 2>&1 || missing+=(clang)
fi

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" </dev/null >/dev/null ||
    { apt-get update </dev/null >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}" </dev/null >/dev/null; }
  exit 0
fi

echo "missing build dependencies; install them with:" >&2
echo "  sudo apt-get install -y ${missing[*]}" >&2
exit 1
