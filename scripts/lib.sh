# Shared by the scripts in this folder, which source it after going to the
# top of the tree; not a script of its own.
# shellcheck shell=bash
# shellcheck disable=SC2034 # the variables are for the scripts that source it

# Prints the reason on standard error and ends the script.
fail() {
  echo "FAIL $*" >&2
  exit 1
}

# How many compilers a build runs at once: one per processor.
jobs=$(nproc 2>/dev/null || echo 2)

# What runs a command as root: nothing when this is root already.
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# Every time in the packages (file times, the changelogs' dates, the RPM
# build time) is the last commit's, so that two builds of one commit give the
# same bytes. Outside a git checkout, set SOURCE_DATE_EPOCH yourself.
export_source_date_epoch() {
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
      fail "no SOURCE_DATE_EPOCH and no git history to take it from"
  fi
  export SOURCE_DATE_EPOCH
}

# --- The targets (scripts/targets.txt says what each field means): their
# names in the table's order, and each field in an array by target name.
target_names=()
declare -A target_system target_cpu target_debian target_zlib target_release target_static \
  target_tests target_emulator target_machine
while read -r name system cpu debian zlib release static tests emulator machine; do
  case "$name" in '' | '#'*) continue ;; esac
  target_names+=("$name")
  target_system[$name]=$system
  target_cpu[$name]=$cpu
  target_debian[$name]=$debian
  target_zlib[$name]=$zlib
  target_release[$name]=$release
  target_static[$name]=$static
  target_tests[$name]=$tests
  target_emulator[$name]=$emulator
  target_machine[$name]=$machine
done <"$(dirname "${BASH_SOURCE[0]}")/targets.txt"
unset name system cpu debian zlib release static tests emulator machine

# The targets scripts/cross.sh and scripts/differential.sh test, one a line.
tested_targets() {
  local target
  for target in "${target_names[@]}"; do
    if [ "${target_tests[$target]}" = cross ]; then echo "$target"; fi
  done
}

# Sets the array targets to the arguments, or to the tested targets when
# there are none. Ends the script with status 2 unless each argument is a
# cross target, one with a toolchain file.
choose_cross_targets() {
  local target
  for target in "$@"; do
    if [ -z "$target" ] || [ "$target" = native ] || [ -z "${target_system[$target]:-}" ]; then
      echo "unknown target $target (known: $(tested_targets | paste -sd " "))" >&2
      exit 2
    fi
  done
  targets=("$@")
  if [ $# -eq 0 ]; then mapfile -t targets < <(tested_targets); fi
}

# --- zlib for the cross targets, in build-deps/zlib (scripts/install-deps.sh
# prepares it; cmake/zlib.cmake takes it from there).

# The folder of a target's zlib (include/, lib/), named in its toolchain file.
zlib_dir() { echo "build-deps/zlib/$1"; }

# Debian's zlib sources, unpacked by scripts/install-deps.sh.
zlib_source_tree=build-deps/zlib/source/tree

# Builds libz.a from Debian's zlib sources with a CMake toolchain file
# (cmake/zlib-from-source) and installs it with its headers into PREFIX
# (include/, lib/); what the build prints goes to LOG. The folder is made anew.
build_zlib_from_source() {
  local toolchain=$1 prefix=$2 log=$3
  [ -f "$zlib_source_tree/zlib.h" ] || fail "no zlib sources in $zlib_source_tree: run scripts/install-deps.sh"
  rm -rf "$prefix" "$prefix.build"
  {
    cmake -S cmake/zlib-from-source -B "$prefix.build" -DCMAKE_TOOLCHAIN_FILE="$(realpath "$toolchain")" \
      -DZLIB_SOURCE_DIR="$(realpath "$zlib_source_tree")" -DCMAKE_INSTALL_PREFIX="$(realpath -m "$prefix")" &&
      cmake --build "$prefix.build" -j"$jobs" && cmake --install "$prefix.build"
  } >"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "building zlib with $toolchain (see $log)"; }
  rm -rf "$prefix.build"
}

# The builds of the release, one a line: the build's name (its folder under
# build-release: KIND-ARCH), its target and the kind of package it makes
# (deb, rpm, tar or zip); all the .debs first, then the RPMs, the tarballs
# and the zip, each kind in the table's order.
release_builds() {
  local kind target arch
  for kind in deb rpm tar zip; do
    for target in "${target_names[@]}"; do
      case ",${target_release[$target]}," in
        *",$kind,"*)
          arch=${target_cpu[$target]}
          if [ "$kind" = deb ]; then arch=${target_debian[$target]}; fi
          echo "$kind-$arch $target $kind" ;;
      esac
    done
  done
}

# The targets with a package of the kind (deb, rpm, tar or zip), one a line.
release_targets() {
  release_builds | awk -v kind="$1" '$3 == kind { print $2 }'
}

# The files each kind of package holds (deb, rpm, tar, zip; the last two
# inside their top folder), or `cmake --install` puts under its prefix
# (install), one a line, sorted.
release_files() {
  local files
  case "$1" in
    install) files="bin/quarvel share/doc/quarvel/LICENSE share/doc/quarvel/README.md
                    share/man/man1/quarvel.1.gz" ;;
    deb) files="usr/bin/quarvel usr/share/doc/quarvel/README.md usr/share/doc/quarvel/changelog.Debian.gz
                usr/share/doc/quarvel/copyright usr/share/lintian/overrides/quarvel
                usr/share/man/man1/quarvel.1.gz" ;;
    rpm) files="usr/bin/quarvel usr/share/doc/quarvel/README.md usr/share/licenses/quarvel/LICENSE
                usr/share/man/man1/quarvel.1.gz" ;;
    tar) files="LICENSE README.md quarvel quarvel.1" ;;
    zip) files="LICENSE README.md quarvel.exe" ;;
    *) fail "no list of files for $1" ;;
  esac
  # shellcheck disable=SC2086 # one word a file
  printf '%s\n' $files | LC_ALL=C sort
}

# Fails unless the list ACTUAL holds the lines of EXPECTED, no more and no
# fewer, in any order; WHAT names what was listed.
same_files() {
  local what=$1 actual expected
  actual=$(LC_ALL=C sort <<<"$2")
  expected=$(LC_ALL=C sort <<<"$3")
  [ "$actual" = "$expected" ] || fail "$what holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
}

# One wine prefix for the whole run (build-cross/wine unless WINEPREFIX says
# otherwise), made before any program starts under it: two wine processes that
# both find no prefix race to create it.
wine_prefix() {
  export WINEDEBUG=-all
  export WINEPREFIX=${WINEPREFIX:-$PWD/build-cross/wine}
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== making the wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1 || true
  fi
  wineserver --wait || true
}
