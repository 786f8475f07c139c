#!/usr/bin/env bash
# Checks that the packages are reproducible: builds them (scripts/package.sh)
# in this tree and again from a copy of the same sources in another folder,
# later and under another umask, and compares the .deb, the zip and both
# programs byte for byte. Where they differ, diffoscope shows how. Prints an
# "ok" line per check; exits non-zero when anything differs.
#   scripts/reproducible-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "FAIL $*" >&2
  exit 1
}

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    fail "no SOURCE_DATE_EPOCH and no git history to take it from"
fi
export SOURCE_DATE_EPOCH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Build A: this tree (incremental when it is up to date).
./scripts/package.sh >"$work/a.log" 2>&1 || { cat "$work/a.log"; fail "scripts/package.sh in $PWD"; }

# Build B: the files git tracks, as they are now, copied into a folder of
# another name and depth.
copy="$work/elsewhere/quarvel-copy"
mkdir -p "$copy"
git ls-files -z | xargs -0 -I{} sh -c '[ ! -e "$1" ] || printf "%s\0" "$1"' _ {} |
  tar --null -T - -cf - | tar -xf - -C "$copy"
(cd "$copy" && umask 0002 && ./scripts/package.sh) >"$work/b.log" 2>&1 ||
  { cat "$work/b.log"; fail "scripts/package.sh in $copy"; }

differ=0
for file in build-pkg/packages/*.deb build-pkg-win/packages/*.zip build-pkg/quarvel build-pkg-win/quarvel.exe; do
  [ -f "$file" ] || fail "build A made no $file"
  [ -f "$copy/$file" ] || fail "build B made no $file"
  if cmp -s "$file" "$copy/$file"; then
    echo "ok   $(basename "$file") is the same, byte for byte, in both builds"
  else
    differ=1
    echo "FAIL $(basename "$file") differs between $PWD and $copy:"
    if command -v diffoscope >/dev/null 2>&1; then
      diffoscope --text - "$file" "$copy/$file" | head -n 150 || true
    else
      cmp "$file" "$copy/$file" || true
    fi
  fi
done
exit "$differ"
