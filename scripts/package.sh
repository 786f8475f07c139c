#!/usr/bin/env bash
# Builds the release into one folder, build-release/dist, each package from a
# Release build of its own without the tests (build-release/NAME), for the
# targets and packages scripts/targets.txt names:
#   - Debian packages, linked dynamically, their dependencies computed from
#     each architecture's own C and C++ libraries;
#   - RPM packages, linked dynamically;
#   - a tarball per Linux processor holding a static program that needs no
#     library at all;
#   - the Windows zip from the mingw-w64 cross build;
#   - SHA256SUMS over all of them.
# The cross builds use Debian's cross compilers (cmake/toolchains/). Prints
# one line per artifact, kind first ("deb: PATH", "rpm: PATH", "tar: PATH",
# "zip: PATH", "sums: PATH"); exits non-zero when a build fails. What the
# packages hold, how they are linked and hardened is checked by
# scripts/check-release.sh, and the programs are run by
# scripts/shipping-test.sh, which calls both.
#   scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
[ $# -eq 0 ] || { echo "usage: scripts/package.sh" >&2; exit 2; }

export_source_date_epoch
# CPack makes the members of the packages with the permissions the umask gives.
umask 0022

root=build-release
dist=$root/dist
logs=$root/logs
rm -rf "$dist" "$logs"
mkdir -p "$dist" "$logs"
# The time the packages carry, for scripts/reproducible-test.sh to build its
# second release with.
echo "$SOURCE_DATE_EPOCH" >"$root/source-date-epoch"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Every build of the release: its folder under build-release, its target
# and the package it makes (scripts/lib.sh).
mapfile -t builds < <(release_builds)

# The Depends of a cross-built Debian package, computed as a Debian cross
# build computes them: dpkg-shlibdeps finds the libraries the program links
# among those of the package's architecture and takes the minimum versions
# from their symbols files. Those libraries are Debian's own packages of
# that architecture (libc6, libgcc-s1, libstdc++6), downloaded and unpacked
# here with their control files, never installed: a foreign libc in this
# machine's library paths would be loaded by the cross tests under qemu-user
# in place of the cross toolchain's. zlib1g, of the version the program was
# linked with, is the one scripts/install-deps.sh unpacked beside the
# target's zlib (build-deps/zlib/TARGET/debian/zlib1g). dpkg-shlibdeps takes
# every debian/*/ beside its working folder that holds a symbols file for a
# package being built, and so finds them there.
cross_depends() {
  local target=$1 arch=${target_debian[$1]} program zlib1g
  program=$(realpath "$2")
  zlib1g=$(zlib_dir "$target")/debian/zlib1g
  [ -f "$zlib1g/DEBIAN/symbols" ] || fail "no zlib1g:$arch in $zlib1g: run scripts/install-deps.sh"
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
  ln -s "$(realpath "$zlib1g")" "$work/debian/zlib1g"
  (cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "$program") | sed -n 's/^shlibs:Depends=//p'
}

# Configures, builds and packs one build; its output goes to
# build-release/logs/NAME.log and is shown when a step fails. The package is
# copied into the release folder. The static tarballs link nothing shared
# (cmake/linkage.cmake); the Windows program is always linked statically.
# The Debian and RPM packages link zlib's libz.so.1, the cross-built ones
# too (cmake/zlib.cmake), and depend on their architecture's zlib.
build() {
  local name=$1 target=$2 kind=$3
  local dir=$root/$name log=$logs/$name.log package linkage=shared zlib=auto
  case "$kind" in
    deb) package=DEB zlib=shared ;;
    rpm) package=RPM zlib=shared ;;
    tar) package=TGZ linkage=static ;;
    zip) package=ZIP ;;
  esac
  local args=(-DCMAKE_BUILD_TYPE=Release -DQUARVEL_TESTS=OFF
              -DQUARVEL_PACKAGE="$package" -DQUARVEL_LINKAGE="$linkage" -DQUARVEL_ZLIB_LINKAGE="$zlib")
  if [ "$target" != native ]; then args+=(-DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$target.cmake"); fi
  local cpack_args=()
  {
    cmake -S . -B "$dir" "${args[@]}" && cmake --build "$dir" -j"$jobs"
  } >"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "build $name (see $log)"; }
  if [ "$kind" = deb ] && [ "$target" != native ]; then
    local depends
    depends=$(cross_depends "$target" "$dir/quarvel" 2>>"$log") && [ -n "$depends" ] ||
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

# The checksums of every artifact, as `sha256sum -c SHA256SUMS` reads them in
# the release folder.
(cd "$dist" && LC_ALL=C ls | grep -vx SHA256SUMS | LC_ALL=C sort | xargs sha256sum --) >"$scratch/sums"
mv "$scratch/sums" "$dist/SHA256SUMS"

for entry in "${builds[@]}"; do
  read -r name _ kind <<<"$entry"
  echo "$kind: $(realpath "$dist/$(cat "$root/$name/package-name")")"
done
echo "sums: $(realpath "$dist/SHA256SUMS")"
