#!/usr/bin/env bash
# Checks what a user gets: the manual page lints clean, `cmake --install`
# installs only the program, its page and its documents, the release built
# by scripts/package.sh (Debian packages, RPM packages, static tarballs, the
# Windows zip and SHA256SUMS) passes scripts/check-release.sh (lintian,
# rpmlint, the hardening checks), the static programs run alone in empty
# roots as the native build does (scripts/static-run-test.sh), the x86_64
# RPM installs into a scratch root and runs, the release is reproducible
# (scripts/reproducible-test.sh builds it again elsewhere), and the amd64
# Debian package installs, runs, shows its page and is removed again. Prints an "ok" line per check;
# exits non-zero on the first failure. Installing the package and chroot
# need root (sudo is used otherwise).
#   scripts/shipping-test.sh [build-dir]
# build-dir: a configured build with the tests (default build-test), so that
# the install check sees the test programs that must stay out.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
. scripts/lib.sh

work=$(mktemp -d)
installed_here=0
cleanup() {
  # The machine is left as it was, even when a check failed half-way.
  if [ "$installed_here" -eq 1 ]; then $sudo dpkg -r quarvel >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Makes the example graph with the given program in a fresh folder and checks
# the image: its header, and the values that /X reads back out of it.
check_example_run() {
  local program=$1 dir
  dir=$(mktemp -d "$work/run.XXXX")
  "$program" /E "$dir/example.tga" 600 examples/index.txt examples/volatility.txt >"$dir/log" ||
    fail "$program /E failed: $(cat "$dir/log")"
  [ -f "$dir/example.tga" ] || fail "$program did not create the image"
  # Type 11, width 3000, height 600, 8 bits, top-left origin.
  local header
  header=$(od -An -tu1 -N18 "$dir/example.tga" | tr -s ' \n' ' ')
  [ "$header" = " 0 0 11 0 0 0 0 0 0 0 0 0 184 11 88 2 8 32 " ] ||
    fail "$program: unexpected image header:$header"
  "$program" /X "$dir/example.tga" "$dir/values.txt" >"$dir/log" ||
    fail "$program /X failed: $(cat "$dir/log")"
  paste examples/index.txt examples/volatility.txt | awk '{ printf "%f %f\n", $1, $2 }' |
    cmp -s - "$dir/values.txt" || fail "$program: the values read back differ from the input"
}

# --- The manual page.
lint=$(mandoc -T lint -W warning docs/quarvel.1 2>&1) || true
[ -z "$lint" ] || fail "mandoc lint of docs/quarvel.1:"$'\n'"$lint"
echo "ok   manual page lints clean"

# --- cmake --install from a build with the tests in it.
cmake --build "$build" -j"$jobs" >/dev/null
cmake --install "$build" --prefix "$work/prefix" >/dev/null
actual=$(cd "$work/prefix" && find . -type f)
same_files "the cmake --install prefix" "$actual" "$(release_files install | sed 's|^|./|')"
zcat "$work/prefix/share/man/man1/quarvel.1.gz" | cmp -s - docs/quarvel.1 ||
  fail "the installed manual page is not docs/quarvel.1"
echo "ok   cmake --install puts exactly the program, its page, README and licence"
check_example_run "$work/prefix/bin/quarvel"
echo "ok   the program installed by cmake --install draws the example"

# --- The release.
start=$(date +%s)
./scripts/package.sh >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "scripts/package.sh"; }
artifacts=$(grep -E '^(deb|rpm|tar|zip|sums): ' "$work/package.log")
# As many packages of each kind as scripts/targets.txt asks for.
declare -A wanted=([sums]=1)
for kind in deb rpm tar zip; do wanted[$kind]=$(release_targets "$kind" | wc -l); done
made=""
expected=""
for kind in deb rpm tar zip sums; do
  made+="$kind: $(grep -c "^$kind: " <<<"$artifacts") "
  expected+="$kind: ${wanted[$kind]} "
done
[ "$made" = "$expected" ] ||
  fail "scripts/package.sh named other artifacts ($made) than expected ($expected):"$'\n'"$artifacts"
while read -r _ path; do
  [ -f "$path" ] || fail "scripts/package.sh named $path, which does not exist"
done <<<"$artifacts"
echo "ok   scripts/package.sh made ${wanted[deb]} .debs, ${wanted[rpm]} .rpms, ${wanted[tar]} tarballs, the zip and SHA256SUMS in $(( $(date +%s) - start )) s"
./scripts/check-release.sh >"$work/check-release.log" 2>&1 || { cat "$work/check-release.log"; fail "scripts/check-release.sh"; }
grep -E '^ok ' "$work/check-release.log"
deb=$(sed -n 's/^deb: \(.*_amd64\.deb\)$/\1/p' <<<"$artifacts")
rpm=$(sed -n 's/^rpm: \(.*\.x86_64\.rpm\)$/\1/p' <<<"$artifacts")
[ -f "$deb" ] || fail "scripts/package.sh named no amd64 .deb"
[ -f "$rpm" ] || fail "scripts/package.sh named no x86_64 .rpm"

# The page names the version the program reports, and so do the packages'
# names and its usage text.
page_version=$(sed -n 's/^\.TH QUARVEL 1 [^ ]* "Quarvel \([^"]*\)".*/\1/p' docs/quarvel.1)
program_version=$(build-release/deb-amd64/quarvel --version | sed -n 's/^quarvel \([^ ]*\)$/\1/p' || true)
usage_version=$(build-release/deb-amd64/quarvel --help | sed -n '1s/^Quarvel v\([^ ]*\) .*/\1/p' || true)
[ -n "$page_version" ] && [ "$page_version" = "$program_version" ] && [ "$usage_version" = "$program_version" ] ||
  fail "manual page version '$page_version', --version '$program_version', usage text '$usage_version'"
while read -r _ path; do
  case "$(basename "$path")" in
    SHA256SUMS | "quarvel_${program_version}-1_"*.deb | "quarvel-${program_version}-1."*.rpm | \
      "quarvel-${program_version}-"*-linux.tar.gz | "quarvel-${program_version}-win64.zip") ;;
    *) fail "$(basename "$path") is not named for version $program_version" ;;
  esac
done <<<"$artifacts"
echo "ok   manual page, packages and program (--version, --help) all say version $program_version"

# The static programs, each alone in an empty root.
./scripts/static-run-test.sh build-release/dist build-release/deb-amd64/quarvel

# --- The x86_64 RPM, installed into a scratch root with its own database
# (its dependencies are this machine's libraries, which that database does
# not know of), verified, run and removed.
rpm_root=$work/rpm-root
mkdir -p "$rpm_root"
rpm_in_root() { rpm --root "$rpm_root" --dbpath /var/lib/rpm "$@"; }
# Debian's rpm warns on every installation that dpkg will not know of it.
rpm_in_root --force-debian --nodeps -i "$rpm" 2>"$work/rpm.log" || { cat "$work/rpm.log"; fail "rpm -i $rpm"; }
[ "$(rpm_in_root -q quarvel)" = "quarvel-${program_version}-1.x86_64" ] || fail "rpm -q quarvel: $(rpm_in_root -q quarvel 2>&1)"
actual=$(cd "$rpm_root" && find . -path ./var/lib/rpm -prune -o ! -type d -print)
same_files "the root the RPM was installed into" "$actual" "$(release_files rpm | sed 's|^|./|')"
verify=$(rpm_in_root -V --nodeps quarvel 2>&1) || fail "rpm -V quarvel:"$'\n'"$verify"
[ -z "$verify" ] || fail "rpm -V quarvel:"$'\n'"$verify"
check_example_run "$rpm_root/usr/bin/quarvel"
[ "$("$rpm_root/usr/bin/quarvel" --version)" = "quarvel $program_version" ] ||
  fail "the RPM's quarvel --version: $("$rpm_root/usr/bin/quarvel" --version 2>&1)"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$rpm_root/usr/share/man/man1/quarvel.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the RPM's manual page:"$'\n'"$warnings"
echo "ok   the x86_64 .rpm installs into a scratch root, verifies (rpm -V), draws the example and names its version"
rpm_in_root --force-debian --nodeps -e quarvel 2>"$work/rpm.log" || { cat "$work/rpm.log"; fail "rpm -e quarvel"; }
left=$(cd "$rpm_root" && find . -path ./var/lib/rpm -prune -o ! -type d -print)
[ -z "$left" ] || fail "rpm -e quarvel left:"$'\n'"$left"
echo "ok   rpm -e removes it and its files"

# Two builds of this commit in different folders give the same release.
./scripts/reproducible-test.sh >"$work/reproducible.log" 2>&1 || {
  cat "$work/reproducible.log"
  fail "scripts/reproducible-test.sh"
}
grep -E '^ok ' "$work/reproducible.log"

# --- The Debian package on this machine.
if dpkg-query -W -f='${Status}' quarvel 2>/dev/null | grep -q "install ok installed" ||
  [ -e /usr/bin/quarvel ]; then
  fail "quarvel is already installed here; remove it (dpkg -r quarvel) to run this check"
fi
installed_here=1
$sudo dpkg -i "$deb" >/dev/null
check_example_run /usr/bin/quarvel
[ "$(/usr/bin/quarvel --version)" = "quarvel $program_version" ] ||
  fail "/usr/bin/quarvel --version: $(/usr/bin/quarvel --version 2>&1)"
echo "ok   the .deb installs /usr/bin/quarvel, which draws the example and names its version"

[ "$(man -w quarvel)" = /usr/share/man/man1/quarvel.1.gz ] ||
  fail "man -w quarvel: $(man -w quarvel 2>&1)"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l /usr/share/man/man1/quarvel.1.gz 2>&1 >"$work/page.txt")
[ -z "$warnings" ] || fail "man -l /usr/share/man/man1/quarvel.1.gz:"$'\n'"$warnings"
grep -qE '^ +quarvel +- +draw +one +or +two +columns' "$work/page.txt" ||
  fail "the installed page does not render its NAME line"
echo "ok   man quarvel finds the installed page, which renders without warnings"

$sudo dpkg -r quarvel >/dev/null
installed_here=0
if dpkg-query -W -f='${Status}' quarvel 2>/dev/null | grep -q "install ok installed"; then
  fail "quarvel is still installed after dpkg -r"
fi
[ ! -e /usr/bin/quarvel ] && [ ! -e /usr/share/man/man1/quarvel.1.gz ] ||
  fail "dpkg -r quarvel left files behind"
echo "ok   dpkg -r removes the package and its files"
