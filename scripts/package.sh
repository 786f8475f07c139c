#!/usr/bin/env bash
# Builds the release into one folder, build-release/dist, each package from a
# Release build of its own without the tests (build-release/NAME):
#   - Debian packages for amd64, arm64, armhf and i386, linked dynamically,
#     their dependencies computed from each architecture's own C and C++
#     libraries;
#   - RPM packages for x86_64 and aarch64, linked dynamically;
#   - a tarball per Linux processor (x86_64, aarch64, armhf, i686, riscv64,
#     ppc64le, s390x) holding a static program that needs no library at all;
#   - the Windows zip from the mingw-w64 cross build;
#   - SHA256SUMS over all of them.
# The cross builds use Debian's cross compilers (cmake/toolchains/). Checks
# what each package holds, how it is linked and hardened (lintian, rpmlint,
# hardening-check), printing an "ok" line per check, and last one line per
# artifact, kind first ("deb: PATH", "rpm: PATH", "tar: PATH", "zip: PATH",
# "sums: PATH"). Exits non-zero when a build or a check fails. The programs
# are run by scripts/shipping-test.sh, which calls this.
#   scripts/package.sh [--no-check]
# --no-check builds the same artifacts without checking them (for the second
# build of scripts/reproducible-test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

check=1
if [ "${1:-}" = --no-check ]; then check=0; fi

fail() {
  echo "FAIL $*" >&2
  exit 1
}

jobs=$(nproc 2>/dev/null || echo 2)

# Every time in the packages (file times, the changelogs' dates, the RPM
# build time) is the last commit's, so that two builds of one commit give the
# same bytes. Outside a git checkout, set SOURCE_DATE_EPOCH yourself.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    fail "no SOURCE_DATE_EPOCH and no git history to take it from"
fi
export SOURCE_DATE_EPOCH
# CPack makes the members of the packages with the permissions the umask gives.
umask 0022

root=build-release
dist=$root/dist
logs=$root/logs
rm -rf "$dist" "$logs"
mkdir -p "$dist" "$logs"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Every build of the release: its folder under build-release, its toolchain
# file (- for this machine's compiler), the package it makes and how it links
# the C and C++ runtimes (cmake/linkage.cmake).
builds=(
  "deb-amd64    -                      DEB shared"
  "deb-arm64    aarch64-linux-gnu      DEB shared"
  "deb-armhf    arm-linux-gnueabihf    DEB shared"
  "deb-i386     i686-linux-gnu         DEB shared"
  "rpm-x86_64   -                      RPM shared"
  "rpm-aarch64  aarch64-linux-gnu      RPM shared"
  "tar-x86_64   -                      TGZ static"
  "tar-aarch64  aarch64-linux-gnu      TGZ static"
  "tar-armhf    arm-linux-gnueabihf    TGZ static"
  "tar-i686     i686-linux-gnu         TGZ static"
  "tar-riscv64  riscv64-linux-gnu      TGZ static"
  "tar-ppc64le  powerpc64le-linux-gnu  TGZ static"
  "tar-s390x    s390x-linux-gnu        TGZ static"
  "zip-win64    mingw-w64-x86_64       ZIP shared"
)

# The Depends of a cross-built Debian package, computed as a Debian cross
# build computes them: dpkg-shlibdeps finds the libraries the program links
# among those of the package's architecture and takes the minimum versions
# from their symbols files. Those libraries are Debian's own packages of
# that architecture (libc6, libgcc-s1, libstdc++6), downloaded and unpacked
# here with their control files, never installed: a foreign libc in this
# machine's library paths would be loaded by the cross tests under qemu-user
# in place of the cross toolchain's. dpkg-shlibdeps takes every debian/*/
# beside its working folder that holds a symbols file for a package being
# built, and so finds them there.
cross_depends() {
  local arch=$1 program
  program=$(realpath "$2")
  local libs=$root/libs/$arch
  if [ ! -d "$libs/debian" ]; then
    rm -rf "$libs"
    mkdir -p "$libs/downloads" "$libs/debian"
    (cd "$libs/downloads" && apt-get download -q "libc6:$arch" "libgcc-s1:$arch" "libstdc++6:$arch") \
      >"$logs/libs-$arch.log" 2>&1 || { cat "$logs/libs-$arch.log" >&2; fail "apt-get download of the $arch libraries (run scripts/install-deps.sh?)"; }
    for deb in "$libs"/downloads/*.deb; do
      dpkg-deb -R "$deb" "$libs/debian/$(dpkg-deb -f "$deb" Package)"
    done
  fi
  local work
  work=$(mktemp -d "$scratch/shlibdeps.XXXXXX")
  mkdir -p "$work/debian"
  : >"$work/debian/control"
  for pkg in "$libs"/debian/*; do ln -s "$(realpath "$pkg")" "$work/debian/$(basename "$pkg")"; done
  (cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "$program") | sed -n 's/^shlibs:Depends=//p'
}

# Configures, builds and packs one build; its output goes to
# build-release/logs/NAME.log and is shown when a step fails. The package is
# copied into the release folder.
build() {
  local name=$1 toolchain=$2 package=$3 linkage=$4
  local dir=$root/$name log=$logs/$name.log
  local args=(-DCMAKE_BUILD_TYPE=Release -DQUARVEL_TESTS=OFF
              -DQUARVEL_PACKAGE="$package" -DQUARVEL_LINKAGE="$linkage")
  if [ "$toolchain" != - ]; then args+=(-DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$toolchain.cmake"); fi
  local cpack_args=()
  {
    cmake -S . -B "$dir" "${args[@]}" && cmake --build "$dir" -j"$jobs"
  } >"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "build $name (see $log)"; }
  if [ "$package" = DEB ] && [ "$toolchain" != - ]; then
    local depends
    depends=$(cross_depends "${name#deb-}" "$dir/quarvel" 2>>"$log") && [ -n "$depends" ] ||
      { tail -n 40 "$log" >&2; fail "dpkg-shlibdeps for $name (see $log)"; }
    cpack_args=(-D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF -D "CPACK_DEBIAN_PACKAGE_DEPENDS=$depends")
  fi
  {
    rm -rf "$dir/packages" &&
      (cd "$dir" && cpack -G "$package" -B "$PWD/packages" "${cpack_args[@]}")
  } >>"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "packing $name (see $log)"; }
  local made=("$dir"/packages/*.*)
  [ ${#made[@]} -eq 1 ] && [ -f "${made[0]}" ] || fail "$name: expected one package in $dir/packages"
  cp "${made[0]}" "$dist/"
  echo "$(basename "${made[0]}")" >"$dir/package-name"
}

for entry in "${builds[@]}"; do
  # shellcheck disable=SC2086 # the fields are single words
  build $entry
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/deb-amd64/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $root/deb-amd64/CMakeCache.txt"

# The checksums of every artifact, as `sha256sum -c SHA256SUMS` reads them in
# the release folder.
(cd "$dist" && LC_ALL=C ls | grep -vx SHA256SUMS | LC_ALL=C sort | xargs sha256sum --) >"$scratch/sums"
mv "$scratch/sums" "$dist/SHA256SUMS"

artifact() { echo "$dist/$(cat "$root/$1/package-name")"; }

if [ "$check" -eq 1 ]; then
  # The processor a program is for, as readelf names it.
  elf_kind() {
    readelf -h "$1" | awk -F: '/^ *(Class|Data|Machine):/ { sub(/^ +/, "", $2); printf "%s%s", sep, $2; sep = ", " }'
  }
  declare -A machine=(
    [x86_64]="ELF64, 2's complement, little endian, Advanced Micro Devices X86-64"
    [aarch64]="ELF64, 2's complement, little endian, AArch64"
    [armhf]="ELF32, 2's complement, little endian, ARM"
    [i686]="ELF32, 2's complement, little endian, Intel 80386"
    [riscv64]="ELF64, 2's complement, little endian, RISC-V"
    [ppc64le]="ELF64, 2's complement, little endian, PowerPC64"
    [s390x]="ELF64, 2's complement, big endian, IBM S/390"
  )
  declare -A deb_cpu=([amd64]=x86_64 [arm64]=aarch64 [armhf]=armhf [i386]=i686)

  # --- The Debian packages.
  expected_deb="./usr/bin/quarvel
./usr/share/doc/quarvel/README.md
./usr/share/doc/quarvel/changelog.Debian.gz
./usr/share/doc/quarvel/copyright
./usr/share/lintian/overrides/quarvel
./usr/share/man/man1/quarvel.1.gz"
  for arch in amd64 arm64 armhf i386; do
    deb=$(artifact "deb-$arch")
    [ "$(basename "$deb")" = "quarvel_${version}-1_${arch}.deb" ] || fail "unexpected name $deb"
    actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
    [ "$actual" = "$expected_deb" ] || fail "$deb holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected_deb"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture $(dpkg-deb -f "$deb" Architecture)"
    unpacked=$scratch/deb-$arch
    dpkg-deb -x "$deb" "$unpacked"
    kind=$(elf_kind "$unpacked/usr/bin/quarvel")
    [ "$kind" = "${machine[${deb_cpu[$arch]}]}" ] || fail "$deb: the program is $kind"
    echo "ok   deb $arch holds the program ($kind), its manual page, README, changelog and copyright"

    # What Debian asks of a package, pedantic notes included: a silent
    # lintian. It also checks the hardening (PIE, relro, bind now, stack
    # protector). On armhf the override for words lintian reads in the
    # Thumb-2 machine code may go unused, as whether such a word turns up
    # changes with every change of the code: that one note, and the status
    # of a policy finding (2) it brings, are let pass there. The overrides
    # all four packages share are held to being used on the other three.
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
    # nowhere.
    depends=$(dpkg-deb -f "$deb" Depends)
    grep -qE '(^|, )libc6 \(>= [0-9.]+\)' <<<"$depends" && grep -qE '(^|, )libstdc\+\+6 \(>= [0-9.]+\)' <<<"$depends" ||
      fail "$deb: no computed dependencies on libc6 and libstdc++6 (Depends: $depends)"
    if grep -qE -- '-cross|:' <<<"$depends"; then fail "$deb: dependencies on the cross toolchain's packages (Depends: $depends)"; fi
    echo "ok   deb $arch depends on $depends"
  done

  # --- The RPM packages.
  expected_rpm="/usr/bin/quarvel
/usr/share/doc/quarvel
/usr/share/doc/quarvel/README.md
/usr/share/licenses/quarvel
/usr/share/licenses/quarvel/LICENSE
/usr/share/man/man1/quarvel.1.gz"
  for arch in x86_64 aarch64; do
    rpm=$(artifact "rpm-$arch")
    [ "$(basename "$rpm")" = "quarvel-${version}-1.${arch}.rpm" ] || fail "unexpected name $rpm"
    actual=$(rpm -qpl "$rpm" 2>/dev/null | sort)
    [ "$actual" = "$expected_rpm" ] || fail "$rpm holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected_rpm"
    # Documents and licence marked as such: rpm -qd lists the page and the
    # README, rpm -qL the licence.
    [ "$(rpm -qpd "$rpm" 2>/dev/null | sort)" = "/usr/share/doc/quarvel/README.md
/usr/share/man/man1/quarvel.1.gz" ] || fail "$rpm: documents $(rpm -qpd "$rpm" 2>/dev/null)"
    [ "$(rpm -qpL "$rpm" 2>/dev/null)" = /usr/share/licenses/quarvel/LICENSE ] ||
      fail "$rpm: licence files $(rpm -qpL "$rpm" 2>/dev/null)"
    [ "$(rpm -qp --qf '%{ARCH}' "$rpm" 2>/dev/null)" = "$arch" ] || fail "$rpm is not for $arch"
    unpacked=$scratch/rpm-$arch
    mkdir -p "$unpacked"
    rpm2cpio "$rpm" | (cd "$unpacked" && cpio -idm --quiet)
    kind=$(elf_kind "$unpacked/usr/bin/quarvel")
    [ "$kind" = "${machine[$arch]}" ] || fail "$rpm: the program is $kind"
    echo "ok   rpm $arch holds the program ($kind), its page and README as documents, the licence as licence"

    # rpmlint with the settings of the distributions that take RPMs
    # (cmake/rpm/rpmlint.toml says which and why): no error. Its warnings
    # are shown.
    rpmlint_out=$(rpmlint -c cmake/rpm/rpmlint.toml "$rpm" 2>&1) || fail "rpmlint $rpm:"$'\n'"$rpmlint_out"
    grep -qE 'checked; 0 errors,' <<<"$rpmlint_out" || fail "rpmlint $rpm:"$'\n'"$rpmlint_out"
    warnings=$(grep -E '^quarvel\.[a-z0-9_]+: W: ' <<<"$rpmlint_out" | sed 's/^[^ ]* W: //' | paste -sd ';' | sed 's/;/; /g' || true)
    echo "ok   rpmlint reports no errors on the $arch rpm${warnings:+ (warnings: $warnings)}"

    # rpmbuild found the C and C++ libraries the program links.
    requires=$(rpm -qpR "$rpm" 2>/dev/null)
    grep -q '^libc\.so\.6(GLIBC_2\.[0-9.]*)(64bit)$' <<<"$requires" && grep -q '^libstdc++\.so\.6(GLIBCXX_3\.4\.[0-9]*)(64bit)$' <<<"$requires" ||
      fail "$rpm: no computed requirements on libc.so.6 and libstdc++.so.6:"$'\n'"$requires"
    glibc=$(sed -n 's/^libc\.so\.6(GLIBC_\([0-9.]*\))(64bit)$/\1/p' <<<"$requires" | sort -V | tail -n 1)
    echo "ok   rpm $arch requires glibc $glibc and libstdc++ $(sed -n 's/^libstdc++\.so\.6(GLIBCXX_\([0-9.]*\))(64bit)$/\1/p' <<<"$requires" | sort -V | tail -n 1) symbols"
  done

  # --- The static Linux tarballs.
  for cpu in x86_64 aarch64 armhf i686 riscv64 ppc64le s390x; do
    tarball=$(artifact "tar-$cpu")
    top=quarvel-${version}-${cpu}-linux
    [ "$(basename "$tarball")" = "$top.tar.gz" ] || fail "unexpected name $tarball"
    expected="$top/LICENSE
$top/README.md
$top/quarvel
$top/quarvel.1"
    actual=$(tar -tzf "$tarball" | grep -v '/$' | sort)
    [ "$actual" = "$expected" ] || fail "$tarball holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
    unpacked=$scratch/tar-$cpu
    mkdir -p "$unpacked"
    tar -xzf "$tarball" -C "$unpacked"
    for doc in LICENSE README.md; do cmp -s "$unpacked/$top/$doc" "$doc" || fail "$tarball: $doc is not this tree's"; done
    cmp -s "$unpacked/$top/quarvel.1" docs/quarvel.1 || fail "$tarball: quarvel.1 is not docs/quarvel.1"
    program=$unpacked/$top/quarvel
    kind=$(elf_kind "$program")
    [ "$kind" = "${machine[$cpu]}" ] || fail "$tarball: the program is $kind"

    # Nothing shared: no dynamic loader to ask for, no library to load.
    if readelf -lW "$program" | grep -q 'INTERP'; then fail "$tarball: the program asks for a dynamic loader"; fi
    if readelf -dW "$program" | grep -q '(NEEDED)'; then fail "$tarball: the program needs shared libraries"; fi

    # What of the hardening a static program keeps (see README, "How the
    # packages are built"): position independence where glibc has
    # static-pie, read-only relocations everywhere, bound at start (a
    # static-pie relocates itself at once; a fixed-address one has nothing
    # to bind); the stack protector (its handler is linked in, looked for in
    # the unstripped build) and the compile flags.
    marks=()
    case "$cpu" in
      x86_64|aarch64|i686)
        readelf -hW "$program" | grep -qE 'Type: +DYN' || fail "$tarball: not a static-pie program"
        readelf -dW "$program" | grep -qE '\(FLAGS_1\).*\bNOW\b' || fail "$tarball: static-pie without immediate binding"
        marks+=(static-pie "bind now") ;;
      *)
        readelf -hW "$program" | grep -qE 'Type: +EXEC' || fail "$tarball: expected a fixed-address static program"
        marks+=("fixed address (no static-pie in glibc here)") ;;
    esac
    readelf -lW "$program" | grep -q 'GNU_RELRO' || fail "$tarball: no read-only relocations (GNU_RELRO)"
    marks+=(relro)
    if readelf -lW "$program" | grep -E 'GNU_STACK' | grep -q 'RWE'; then fail "$tarball: executable stack"; fi
    marks+=("non-executable stack")
    readelf -sW "$root/tar-$cpu/quarvel" | awk '$4 == "FUNC" && $NF == "__stack_chk_fail" { found = 1 } END { exit !found }' ||
      fail "$tarball: no stack protector in $root/tar-$cpu/quarvel"
    marks+=("stack protector")
    flags=$(cat "$root/tar-$cpu/CMakeFiles/quarvel_core.dir/flags.make")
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
    echo "ok   tar $cpu: static ($kind); ${summary%, }"
  done

  # --- The Windows zip.
  zip=$(artifact zip-win64)
  top=$(basename "$zip" .zip)
  expected="$top/LICENSE
$top/README.md
$top/quarvel.exe"
  actual=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
  [ "$actual" = "$expected" ] || fail "$zip holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
  echo "ok   zip holds quarvel.exe, README and licence"

  # The zip ships no DLLs, so the program may only import those that every
  # Windows has; a libstdc++, libgcc or winpthread DLL means it was not
  # linked statically. Nor may it import SHELL32, USER32 or GDI32 (nor
  # anything that loads them): Windows then takes the console program for a
  # windowed one and no longer sends logoff and shutdown to its break
  # handler. KERNEL32 and the C runtime are all it needs.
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

  # --- The checksums: one line per artifact, each of them right.
  count=$(find "$dist" -maxdepth 1 -type f ! -name SHA256SUMS | wc -l)
  [ "$count" -eq ${#builds[@]} ] || fail "$dist holds $count artifacts, not ${#builds[@]}"
  [ "$(wc -l <"$dist/SHA256SUMS")" -eq "$count" ] || fail "SHA256SUMS does not list all $count artifacts"
  (cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the artifacts"
  echo "ok   SHA256SUMS holds the right sums of all $count artifacts"
fi

for kind in deb rpm tar zip; do
  for entry in "${builds[@]}"; do
    read -r name _ <<<"$entry"
    case "$name" in "$kind"-*) echo "$kind: $(realpath "$(artifact "$name")")" ;; esac
  done
done
echo "sums: $(realpath "$dist/SHA256SUMS")"
