#!/usr/bin/env bash
# Builds the release packages, each from a Release build of its own without
# the tests: the Debian package (build-pkg) and the Windows zip from the
# mingw-w64 cross build (build-pkg-win). Checks what each holds, prints an
# "ok" line per check and, last, the paths of the packages ("deb: PATH",
# "zip: PATH"). Exits non-zero when a build or a check fails.
#   scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "FAIL $*" >&2
  exit 1
}

jobs=$(nproc 2>/dev/null || echo 2)

# Every time in the packages (file times, the changelog's date) is the last
# commit's, so that two builds of one commit give the same bytes. Outside a
# git checkout, set SOURCE_DATE_EPOCH yourself.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    fail "no SOURCE_DATE_EPOCH and no git history to take it from"
fi
export SOURCE_DATE_EPOCH
# CPack makes the members of the .deb with the permissions the umask gives.
umask 0022

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
lintian_log=$scratch/lintian.log

# Lists the files (not the folders) of a package, sorted, one per line.
deb_files() { dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sort; }
zip_files() { unzip -Z1 "$1" | grep -v '/$' | sort; }

# --- The Debian package.
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DQUARVEL_TESTS=OFF >/dev/null
cmake --build build-pkg -j"$jobs"
rm -rf build-pkg/packages
(cd build-pkg && cpack -G DEB -B "$PWD/packages" >/dev/null)
debs=(build-pkg/packages/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in build-pkg/packages"
deb=$(realpath "${debs[0]}")

expected="./usr/bin/quarvel
./usr/share/doc/quarvel/README.md
./usr/share/doc/quarvel/changelog.Debian.gz
./usr/share/doc/quarvel/copyright
./usr/share/lintian/overrides/quarvel
./usr/share/man/man1/quarvel.1.gz"
actual=$(deb_files "$deb")
[ "$actual" = "$expected" ] || fail "$deb holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
echo "ok   deb holds the program, its manual page, README, changelog and copyright"

# What Debian asks of a package, pedantic notes included: a silent lintian.
# It also checks the hardening (PIE, relro, bind now, stack protector).
lintian_out=$(lintian -I -E --pedantic --fail-on error,warning,info,pedantic "$deb" 2>"$lintian_log") ||
  fail "lintian $deb:"$'\n'"$lintian_out"$'\n'"$(cat "$lintian_log")"
[ -z "$lintian_out" ] || fail "lintian $deb:"$'\n'"$lintian_out"
echo "ok   lintian -I -E --pedantic reports nothing on the deb"

# The program in the package is hardened; the fortify check is left to
# lintian, which knows that a program without fortifiable calls of known
# size has none to show (see the README), and control-flow protection
# cannot show here while Debian 12's C start files are built without it.
dpkg-deb -x "$deb" "$scratch/deb"
hardening=$(hardening-check --nofortify --nocfprotection "$scratch/deb/usr/bin/quarvel" 2>&1) ||
  fail "hardening-check:"$'\n'"$hardening"
echo "ok   hardening-check: PIE, stack protector, relro, bind now"

# dpkg-shlibdeps found the libraries the program links: without them the
# package would install on a machine that cannot run it.
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6 (>=' <<<"$depends" || fail "$deb: no computed dependencies (Depends: $depends)"
echo "ok   deb depends on $depends"

# --- The Windows zip, from the mingw-w64 cross build.
cmake -S . -B build-pkg-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQUARVEL_TESTS=OFF >/dev/null
cmake --build build-pkg-win -j"$jobs"
rm -rf build-pkg-win/packages
(cd build-pkg-win && cpack -G ZIP -B "$PWD/packages" >/dev/null)
zips=(build-pkg-win/packages/*.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || fail "expected one .zip in build-pkg-win/packages"
zip=$(realpath "${zips[0]}")

top=$(basename "$zip" .zip)
expected="$top/LICENSE
$top/README.md
$top/quarvel.exe"
actual=$(zip_files "$zip")
[ "$actual" = "$expected" ] || fail "$zip holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
echo "ok   zip holds quarvel.exe, README and licence"

# The zip ships no DLLs, so the program may only import those that every
# Windows has; a libstdc++, libgcc or winpthread DLL means it was not
# linked statically. Nor may it import SHELL32, USER32 or GDI32 (nor anything
# that loads them): Windows then takes the console program for a windowed one
# and no longer sends logoff and shutdown to its break handler. KERNEL32 and
# the C runtime are all it needs.
unpacked=$scratch/zip
unzip -q "$zip" "$top/quarvel.exe" -d "$unpacked"
dlls=$(x86_64-w64-mingw32-objdump -p "$unpacked/$top/quarvel.exe" | sed -n 's/^\s*DLL Name: //p' | sort -u)
[ -n "$dlls" ] || fail "quarvel.exe: no imported DLLs found by objdump"
foreign=$(grep -viE '^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\.dll$' <<<"$dlls" || true)
[ -z "$foreign" ] || fail "quarvel.exe imports DLLs other than KERNEL32 and the C runtime:"$'\n'"$foreign"
echo "ok   quarvel.exe imports only KERNEL32 and the C runtime: $(tr '\n' ' ' <<<"$dlls")"

# The hardening Windows offers an exe: ASLR with a 64-bit address space and
# DEP marked in its header.
headers=$(x86_64-w64-mingw32-objdump -p "$unpacked/$top/quarvel.exe")
for mark in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
  grep -qE "^\s+$mark\$" <<<"$headers" || fail "quarvel.exe is not marked $mark"
done
echo "ok   quarvel.exe is marked DYNAMIC_BASE, HIGH_ENTROPY_VA and NX_COMPAT"

echo "deb: $deb"
echo "zip: $zip"
