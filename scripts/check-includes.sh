#!/usr/bin/env bash
# check-includes.sh ARROWS SRC: every #include "folder/name.h" in a source of
# SRC/<folder> names its own folder or one that ARROWS allows it. ARROWS has
# one line per library folder: the folder, then every folder it links.
# Prints each include that crosses an arrow the wrong way; status 1 if any.
set -euo pipefail
arrows=$1
src=$2
status=0
declare -A allowed
while read -r folder deps; do
  allowed[$folder]=" $folder $deps "
done <"$arrows"
for folder in "${!allowed[@]}"; do
  for file in "$src/$folder"/*.h "$src/$folder"/*.cpp; do
    [ -e "$file" ] || continue
    while IFS= read -r header; do
      target=${header%/*}
      if [[ ${allowed[$folder]} != *" $target "* ]]; then
        echo "${file#"$src"/} includes $header, but src/$folder does not link src/$target"
        status=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done
done
# A folder the arrows do not name would escape the check.
while IFS= read -r file; do
  folder=${file#"$src"/}
  folder=${folder%/*}
  if [ -z "${allowed[$folder]+x}" ]; then
    echo "${file#"$src"/} is in src/$folder, which is no library"
    status=1
  fi
done < <(find "$src" -name '*.h' -o -name '*.cpp' | sort)
exit $status
