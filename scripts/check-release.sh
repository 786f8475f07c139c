#!/usr/bin/env bash
# Checks the release scripts/package.sh built in build-release: what each
# package holds, how its program is linked and hardened (lintian, rpmlint,
# hardening-check, readelf, objdump), and SHA256SUMS. Prints an "ok" line per
# check; exits non-zero on the first failure. The programs are run by
# scripts/shipping-test.sh, which calls this.
#   scripts/check-release.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
[ $# -eq 0 ] || { echo "usage: scripts/check-release.sh" >&2; exit 2; }

root=build-release
dist=$root/dist
[ -f "$dist/SHA256SUMS" ] || fail "no release in $dist: run scripts/package.sh first"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mapfile -t builds < <(release_builds)
read -r first _ <<<"${builds[0]}"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/$first/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $root/$first/CMakeCache.txt"

# The package one build made.
artifact() { echo "$dist/$(cat "$root/$1/package-name")"; }

# The processor a program is for, as readelf names it.
elf_kind() {
  readelf -h "$1" | awk -F: '/^ *(Class|Data|Machine):/ { sub(/^ +/, "", $2); printf "%s%s", sep, $2; sep = ", " }'
}

# check_deb NAME TARGET: a Debian package.
check_deb() {
  local arch=${target_debian[$2]} deb actual unpacked kind status lintian_out hardening depends
  deb=$(artifact "$1")
  [ "$(basename "$deb")" = "quarvel_${version}-1_${arch}.deb" ] || fail "unexpected name $deb"
  actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$')
  same_files "$deb" "$actual" "$(release_files deb | sed 's|^|./|')"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture $(dpkg-deb -f "$deb" Architecture)"
  unpacked=$scratch/$1
  dpkg-deb -x "$deb" "$unpacked"
  kind=$(elf_kind "$unpacked/usr/bin/quarvel")
  [ "$kind" = "${target_machine[$2]}" ] || fail "$deb: the program is $kind"
  echo "ok   deb $arch holds the program ($kind), its manual page, README, changelog and copyright"

  # What Debian asks of a package, pedantic notes included: a silent
  # lintian. It also checks the hardening (PIE, relro, bind now, stack
  # protector). On armhf the override for words lintian reads in the
  # Thumb-2 machine code may go unused, as whether such a word turns up
  # changes with every change of the code: that one note, and the status
  # of a policy finding (2) it brings, are let pass there. The overrides
  # all the packages share are held to being used on the others.
  status=0
  lintian_out=$(lintian -I -E --pedantic --fail-on error,warning,info,pedantic "$deb" 2>"$scratch/lintian.log") ||
    status=$?
  if [ "$arch" = armhf ]; then
    lintian_out=$(printf '%s\n' "$lintian_out" |
                  grep -v -e '^I: quarvel: unused-override spelling-error-in-binary ' \
                          -e '^N: [0-9]* hints\? overridden; 1 unused override$' || true)
    if [ "$status" = 2 ] && [ -z "$lintian_out" ]; then status=0; fi
  fi
  [ "$status" = 0 ] || fail "lintian $deb:"$'\n'"$lintian_out"$'\n'"$(cat "$scratch/lintian.log")"
  [ -z "$lintian_out" ] || fail "lintian $deb:"$'\n'"$lintian_out"
  echo "ok   lintian -I -E --pedantic reports nothing on the $arch deb"

  # The fortify check is left to lintian, which knows that a program
  # without fortifiable calls of known size has none to show (see the
  # README), and control-flow protection cannot show while Debian 12's C
  # start files are built without it.
  hardening=$(hardening-check --nofortify --nocfprotection "$unpacked/usr/bin/quarvel" 2>&1) ||
    fail "hardening-check ($arch):"$'\n'"$hardening"
  echo "ok   hardening-check ($arch): PIE, stack protector, relro, bind now"

  # dpkg-shlibdeps found the libraries the program links, those of the
  # package's own architecture: without them the package would install on
  # a machine that cannot run it, and with a cross package's name
  # (libc6-arm64-cross) or an architecture (libc6:arm64) it would install
  # nowhere. zlib among them: the program links libz.so.1.
  depends=$(dpkg-deb -f "$deb" Depends)
  grep -qE '(^|, )libc6 \(>= [0-9.]+\)' <<<"$depends" && grep -qE '(^|, )libstdc\+\+6 \(>= [0-9.]+\)' <<<"$depends" ||
    fail "$deb: no computed dependencies on libc6 and libstdc++6 (Depends: $depends)"
  grep -qE '(^|, )zlib1g \(>= [0-9]+:[0-9][0-9a-z.+~]*\)' <<<"$depends" ||
    fail "$deb: no computed dependency on zlib1g (Depends: $depends)"
  # (An architecture follows a name, an epoch is a version's: zlib1g's 1:.)
  if grep -qE -- '-cross|[a-z0-9]:[a-z]' <<<"$depends"; then fail "$deb: dependencies on the cross toolchain's packages (Depends: $depends)"; fi
  echo "ok   deb $arch depends on $depends"
}

# check_rpm NAME TARGET: an RPM package.
check_rpm() {
  local arch=${target_cpu[$2]} rpm actual unpacked kind rpmlint_out warnings requires glibc
  rpm=$(artifact "$1")
  [ "$(basename "$rpm")" = "quarvel-${version}-1.${arch}.rpm" ] || fail "unexpected name $rpm"
  # Its files, and the folders of its documents and licence that it owns.
  actual=$(rpm -qpl "$rpm" 2>/dev/null)
  same_files "$rpm" "$actual" "$(release_files rpm | sed 's|^|/|'
                                 printf '%s\n' /usr/share/doc/quarvel /usr/share/licenses/quarvel)"
  # Documents and licence marked as such: rpm -qd lists the page and the
  # README, rpm -qL the licence.
  [ "$(rpm -qpd "$rpm" 2>/dev/null | sort)" = "/usr/share/doc/quarvel/README.md
/usr/share/man/man1/quarvel.1.gz" ] || fail "$rpm: documents $(rpm -qpd "$rpm" 2>/dev/null)"
  [ "$(rpm -qpL "$rpm" 2>/dev/null)" = /usr/share/licenses/quarvel/LICENSE ] ||
    fail "$rpm: licence files $(rpm -qpL "$rpm" 2>/dev/null)"
  [ "$(rpm -qp --qf '%{ARCH}' "$rpm" 2>/dev/null)" = "$arch" ] || fail "$rpm is not for $arch"
  unpacked=$scratch/$1
  mkdir -p "$unpacked"
  rpm2cpio "$rpm" | (cd "$unpacked" && cpio -idm --quiet)
  kind=$(elf_kind "$unpacked/usr/bin/quarvel")
  [ "$kind" = "${target_machine[$2]}" ] || fail "$rpm: the program is $kind"
  echo "ok   rpm $arch holds the program ($kind), its page and README as documents, the licence as licence"

  # rpmlint with the settings of the distributions that take RPMs
  # (cmake/rpm/rpmlint.toml says which and why): no error. Its warnings
  # are shown.
  rpmlint_out=$(rpmlint -c cmake/rpm/rpmlint.toml "$rpm" 2>&1) || fail "rpmlint $rpm:"$'\n'"$rpmlint_out"
  grep -qE 'checked; 0 errors,' <<<"$rpmlint_out" || fail "rpmlint $rpm:"$'\n'"$rpmlint_out"
  warnings=$(grep -E '^quarvel\.[a-z0-9_]+: W: ' <<<"$rpmlint_out" | sed 's/^[^ ]* W: //' | paste -sd ';' | sed 's/;/; /g' || true)
  echo "ok   rpmlint reports no errors on the $arch rpm${warnings:+ (warnings: $warnings)}"

  # rpmbuild found the C and C++ libraries and zlib, which the program links.
  requires=$(rpm -qpR "$rpm" 2>/dev/null)
  grep -q '^libc\.so\.6(GLIBC_2\.[0-9.]*)(64bit)$' <<<"$requires" && grep -q '^libstdc++\.so\.6(GLIBCXX_3\.4\.[0-9]*)(64bit)$' <<<"$requires" ||
    fail "$rpm: no computed requirements on libc.so.6 and libstdc++.so.6:"$'\n'"$requires"
  grep -qx 'libz\.so\.1()(64bit)' <<<"$requires" || fail "$rpm: no computed requirement on libz.so.1:"$'\n'"$requires"
  glibc=$(sed -n 's/^libc\.so\.6(GLIBC_\([0-9.]*\))(64bit)$/\1/p' <<<"$requires" | sort -V | tail -n 1)
  echo "ok   rpm $arch requires glibc $glibc and libstdc++ $(sed -n 's/^libstdc++\.so\.6(GLIBCXX_\([0-9.]*\))(64bit)$/\1/p' <<<"$requires" | sort -V | tail -n 1) symbols, and libz.so.1"
}

# check_tar NAME TARGET: a static Linux tarball.
check_tar() {
  local cpu=${target_cpu[$2]} tarball top actual unpacked doc program kind marks flags flag summary
  tarball=$(artifact "$1")
  top=quarvel-${version}-${cpu}-linux
  [ "$(basename "$tarball")" = "$top.tar.gz" ] || fail "unexpected name $tarball"
  actual=$(tar -tzf "$tarball" | grep -v '/$')
  same_files "$tarball" "$actual" "$(release_files tar | sed "s|^|$top/|")"
  unpacked=$scratch/$1
  mkdir -p "$unpacked"
  tar -xzf "$tarball" -C "$unpacked"
  for doc in LICENSE README.md; do cmp -s "$unpacked/$top/$doc" "$doc" || fail "$tarball: $doc is not this tree's"; done
  cmp -s "$unpacked/$top/quarvel.1" docs/quarvel.1 || fail "$tarball: quarvel.1 is not docs/quarvel.1"
  program=$unpacked/$top/quarvel
  kind=$(elf_kind "$program")
  [ "$kind" = "${target_machine[$2]}" ] || fail "$tarball: the program is $kind"

  # Nothing shared: no dynamic loader to ask for, no library to load; zlib
  # is inside (its inflate, looked for in the unstripped build).
  if readelf -lW "$program" | grep -q 'INTERP'; then fail "$tarball: the program asks for a dynamic loader"; fi
  if readelf -dW "$program" | grep -q '(NEEDED)'; then fail "$tarball: the program needs shared libraries"; fi
  readelf -sW "$root/$1/quarvel" | awk '$4 == "FUNC" && $NF == "inflate" { found = 1 } END { exit !found }' ||
    fail "$tarball: no zlib (inflate) in $root/$1/quarvel"

  # What of the hardening a static program keeps (see README, "How the
  # packages are built"): position independence where glibc has
  # static-pie, read-only relocations everywhere, bound at start (a
  # static-pie relocates itself at once; a fixed-address one has nothing
  # to bind); the stack protector (its handler is linked in, looked for in
  # the unstripped build) and the compile flags.
  marks=()
  case "${target_static[$2]}" in
    pie)
      readelf -hW "$program" | grep -qE 'Type: +DYN' || fail "$tarball: not a static-pie program"
      readelf -dW "$program" | grep -qE '\(FLAGS_1\).*\bNOW\b' || fail "$tarball: static-pie without immediate binding"
      marks+=(static-pie "bind now") ;;
    fixed)
      readelf -hW "$program" | grep -qE 'Type: +EXEC' || fail "$tarball: expected a fixed-address static program"
      marks+=("fixed address (no static-pie in glibc here)") ;;
    *) fail "scripts/targets.txt: $2 makes a tarball but says neither pie nor fixed" ;;
  esac
  readelf -lW "$program" | grep -q 'GNU_RELRO' || fail "$tarball: no read-only relocations (GNU_RELRO)"
  marks+=(relro)
  if readelf -lW "$program" | grep -E 'GNU_STACK' | grep -q 'RWE'; then fail "$tarball: executable stack"; fi
  marks+=("non-executable stack")
  readelf -sW "$root/$1/quarvel" | awk '$4 == "FUNC" && $NF == "__stack_chk_fail" { found = 1 } END { exit !found }' ||
    fail "$tarball: no stack protector in $root/$1/quarvel"
  marks+=("stack protector")
  flags=$(cat "$root/$1/CMakeFiles/quarvel_core.dir/flags.make")
  for flag in -D_FORTIFY_SOURCE=3 -fstack-protector-strong -fstack-clash-protection; do
    grep -q -- "$flag" <<<"$flags" || fail "$tarball: built without $flag"
  done
  marks+=("fortify 3")
  # GCC 12 takes the flag on riscv64 but emits no probes there (it does
  # from GCC 14 on).
  if [ "$cpu" = riscv64 ]; then
    marks+=("stack clash protection asked for, not done by GCC 12 on riscv64")
  else
    marks+=("stack clash protection")
  fi
  case "$cpu" in
    x86_64|i686)
      grep -q -- -fcf-protection <<<"$flags" || fail "$tarball: built without -fcf-protection"
      if readelf -nW "$program" | grep -qE 'x86 feature:.*IBT.*SHSTK'; then
        marks+=("CET marked")
      else
        marks+=("CET compiled in, not marked (glibc's libc.a has no CET notes)")
      fi ;;
  esac
  summary=$(printf '%s, ' "${marks[@]}")
  echo "ok   tar $cpu: static ($kind), zlib inside; ${summary%, }"
}

# check_zip NAME TARGET: the Windows zip.
check_zip() {
  local zip top actual unpacked dlls foreign headers mark
  zip=$(artifact "$1")
  top=$(basename "$zip" .zip)
  actual=$(unzip -Z1 "$zip" | grep -v '/$')
  same_files "$zip" "$actual" "$(release_files zip | sed "s|^|$top/|")"
  echo "ok   zip holds quarvel.exe, README and licence"

  # The zip ships no DLLs, so the program may only import those that every
  # Windows has; a libstdc++, libgcc or winpthread DLL means it was not
  # linked statically. Nor may it import SHELL32, USER32 or GDI32 (nor
  # anything that loads them): Windows then takes the console program for a
  # windowed one and no longer sends logoff and shutdown to its break
  # handler. KERNEL32 and the C runtime are all it needs; zlib is linked
  # in from libz.a (a zlib1.dll import would be caught here too).
  unpacked=$scratch/$1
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
}

# Each package in turn: the .debs, the RPMs, the tarballs, the zip.
for entry in "${builds[@]}"; do
  read -r name target kind <<<"$entry"
  "check_$kind" "$name" "$target"
done

# --- The checksums: one line per artifact, each of them right.
count=$(find "$dist" -maxdepth 1 -type f ! -name SHA256SUMS | wc -l)
[ "$count" -eq ${#builds[@]} ] || fail "$dist holds $count artifacts, not ${#builds[@]}"
[ "$(wc -l <"$dist/SHA256SUMS")" -eq "$count" ] || fail "SHA256SUMS does not list all $count artifacts"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the artifacts"
echo "ok   SHA256SUMS holds the right sums of all $count artifacts"
