#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks it:
# the files it installs, their modes, its control fields (the lzlib runtime
# dependency among them), its copyright and changelog, lintian's verdict
# (when lintian is installed) and that the packaged programs run.
#   scripts/check-deb.sh BUILD_DIR [OUT_DIR]
# The package is left in OUT_DIR when one is given (else in a scratch
# directory that is removed). Exit 0 when every check passes, 1 when one
# fails, 77 when cpack or dpkg-deb is missing.
set -euo pipefail
build=$(cd "${1:?usage: check-deb.sh BUILD_DIR [OUT_DIR]}" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
cpack=${CPACK:-cpack}
if ! command -v "$cpack" >/dev/null 2>&1 || ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "check-deb: cpack or dpkg-deb missing, nothing checked" >&2
  exit 77
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ulvar-deb-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
out=${2:-$scratch/out}
mkdir -p "$out"
out=$(cd "$out" && pwd)

failures=0
fail() { echo "check-deb: $*" >&2; failures=$((failures + 1)); }

version=$("$build/ulvar-rescue" --version)
version=${version#ulvar-rescue }
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
deb=$out/ulvar_${version}_${arch}.deb
rm -f "$deb"
(cd "$build" && "$cpack" -G DEB -B "$out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB failed"; exit 1; }
[ -f "$deb" ] || { fail "no package $deb"; ls -l "$out" >&2; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = ulvar ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', programs say $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
# lzlib's runtime library, as a whole item of the list (name, optional version).
if ! grep -Eq '(^|, )liblz1( \([^)]*\))?(,|$)' <<<"$depends"; then
  fail "Depends does not name liblz1: '$depends'"
fi

maintainer=$(field Maintainer)
# A mail address whose host is a domain (lintian's bogus-mail-host).
if ! grep -Eq '^[^<>]+ <[^@<> ]+@[^@<> ]+\.[^@<> .]+>$' <<<"$maintainer" || grep -q '@localhost' <<<"$maintainer"; then
  fail "Maintainer is no name with a mail address at a domain: '$maintainer'"
fi

# Every file of the package, with its mode and owner; directories aside.
expected="./usr/bin/ulvar -rwxr-xr-x root/root
./usr/bin/ulvar-rescue -rwxr-xr-x root/root
./usr/share/bash-completion/completions/ulvar -rw-r--r-- root/root
./usr/share/bash-completion/completions/ulvar-rescue -rw-r--r-- root/root
./usr/share/doc/ulvar/changelog.gz -rw-r--r-- root/root
./usr/share/doc/ulvar/copyright -rw-r--r-- root/root
./usr/share/man/man1/ulvar-rescue.1.gz -rw-r--r-- root/root
./usr/share/man/man1/ulvar.1.gz -rw-r--r-- root/root"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6, $1, $2 }' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  fail "package contents differ:"
  diff <(echo "$expected") <(echo "$actual") >&2 || true
fi

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for command in ulvar ulvar-rescue; do
  cmp -s "$root/usr/share/bash-completion/completions/$command" "$source/completion/ulvar.bash" ||
    fail "packaged completion for $command differs from completion/ulvar.bash"
done
for page in ulvar.1 ulvar-rescue.1; do
  gzip -dc "$root/usr/share/man/man1/$page.gz" | cmp -s - "$build/man/$page" ||
    fail "packaged $page.gz is not the built page compressed"
done
cmp -s "$root/usr/share/doc/ulvar/copyright" "$source/packaging/copyright" || fail "packaged copyright differs"
# The changelog's newest entry is this version, by the package's maintainer.
head=$(gzip -dc "$root/usr/share/doc/ulvar/changelog.gz" | head -n 1)
[ "$head" = "ulvar ($version) unstable; urgency=medium" ] || fail "changelog begins '$head'"
gzip -dc "$root/usr/share/doc/ulvar/changelog.gz" | grep -qF -- " -- $maintainer  " ||
  fail "changelog entry is not signed by '$maintainer'"
# lintian, when there is one, must find no error (nor warning) in the package.
if command -v lintian >/dev/null 2>&1; then
  if ! lintian --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1; then
    grep -v 'running with root privileges' "$scratch/lintian.log" >&2 || true
    fail "lintian reports errors or warnings"
  fi
fi
# The packaged programs are the built ones, stripped: same behaviour.
"$root/usr/bin/ulvar" -h >"$scratch/h.packaged" || fail "packaged ulvar -h failed"
"$build/ulvar" -h >"$scratch/h.built"
cmp -s "$scratch/h.packaged" "$scratch/h.built" || fail "packaged ulvar -h differs from the built one"
[ "$("$root/usr/bin/ulvar-rescue" --version)" = "ulvar-rescue $version" ] || fail "packaged ulvar-rescue --version"
if command -v file >/dev/null 2>&1; then
  file "$root/usr/bin/ulvar" | grep -q 'not stripped' && fail "packaged ulvar is not stripped"
fi

if [ "$failures" -ne 0 ]; then
  echo "check-deb: $failures check(s) failed for $deb" >&2
  exit 1
fi
echo "check-deb: $deb is complete (Depends: $depends)"
