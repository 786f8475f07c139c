#!/usr/bin/env bash
# Checks that the release is reproducible: builds it again (scripts/package.sh)
# from a copy of this tree's sources in another folder, later and under
# another umask (given a copy of build-deps/zlib, the cross targets' zlib,
# which git does not track), and compares it with the release already built
# in this tree's build-release, file by file (every .deb, .rpm, tarball, the
# zip and SHA256SUMS), and every build's program, byte for byte. Where they differ,
# diffoscope shows how. Prints an "ok" line per check; exits non-zero when
# anything differs.
#   scripts/reproducible-test.sh
# Run scripts/package.sh first: scripts/shipping-test.sh runs both. A release
# built from other sources than the tree's shows as a difference.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

# Build A: the release of this tree, with the time it was built with.
[ -f build-release/dist/SHA256SUMS ] && [ -f build-release/source-date-epoch ] ||
  fail "no release in build-release: run scripts/package.sh first"
SOURCE_DATE_EPOCH=$(cat build-release/source-date-epoch)
export SOURCE_DATE_EPOCH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Build B: the files git tracks, as they are now, copied into a folder of
# another name and depth.
copy="$work/elsewhere/quarvel-copy"
mkdir -p "$copy"
git ls-files -z | xargs -0 -I{} sh -c '[ ! -e "$1" ] || printf "%s\0" "$1"' _ {} |
  tar --null -T - -cf - | tar -xf - -C "$copy"
# And the cross targets' zlib as scripts/install-deps.sh prepared it here,
# an input of the build like the packages installed on this machine.
[ -d build-deps/zlib ] || fail "no build-deps/zlib: run scripts/install-deps.sh first"
mkdir -p "$copy/build-deps"
cp -a build-deps/zlib "$copy/build-deps/"
(cd "$copy" && umask 0002 && ./scripts/package.sh) >"$work/b.log" 2>&1 ||
  { cat "$work/b.log"; fail "scripts/package.sh in $copy"; }

differ=0
compare() {
  local file=$1
  [ -f "$file" ] || fail "build A made no $file"
  [ -f "$copy/$file" ] || fail "build B made no $file"
  if cmp -s "$file" "$copy/$file"; then
    echo "ok   $file is the same, byte for byte, in both builds"
  else
    differ=1
    echo "FAIL $file differs between $PWD and $copy:"
    if command -v diffoscope >/dev/null 2>&1; then
      diffoscope --text - "$file" "$copy/$file" | head -n 150 || true
    else
      cmp "$file" "$copy/$file" || true
    fi
  fi
}

# The release folders hold the same files, one per build and SHA256SUMS...
list_a=$(cd build-release/dist && find . -type f | sort)
list_b=$(cd "$copy/build-release/dist" && find . -type f | sort)
[ "$list_a" = "$list_b" ] || fail "the release folders differ:"$'\n'"$(diff <(echo "$list_a") <(echo "$list_b"))"
files=$(( $(release_builds | wc -l) + 1 ))
[ "$(wc -l <<<"$list_a")" -eq "$files" ] || fail "expected $files files in build-release/dist:"$'\n'"$list_a"
# ...with the same bytes, and so do the programs of every build.
while read -r file; do compare "build-release/dist/${file#./}"; done <<<"$list_a"
for program in build-release/*/quarvel build-release/*/quarvel.exe; do
  [ -f "$program" ] && compare "$program"
done
exit "$differ"
