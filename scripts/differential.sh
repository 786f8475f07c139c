#!/usr/bin/env bash
# Runs one corpus of cases with the native binary and with the program built
# for the cross targets (those scripts/targets.txt marks cross: Windows under
# wine, i686 Linux as 32-bit processes, the other Linux ones under
# qemu-user), and reports every way a target's run differs from the native
# one: an exit status, standard output, or any file left in the run
# directory. Arguments: the targets (default: all of them). Exit status 1
# when any target differs or cannot be built.
#
# The cross binaries are those of scripts/cross.sh in build-cross/TARGET; a
# target it has not set up yet is set up by running it for that target (which
# also runs the portable tests there). Every binary is first brought up to date
# with this tree, so that none is older than the native one it is compared
# with. The corpus, the logs and the runs that differ go to build-diff/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
choose_cross_targets "$@"

# wine turns the command line into UTF-16 by the locale's character set; with
# anything but UTF-8 the names beyond ASCII in the corpus would arrive mangled.
export LC_ALL=C.UTF-8

work=build-diff
mkdir -p "$work"

echo "== building native"
cmake -S . -B build-diff-native -DQUARVEL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >"$work/native-build.log"
cmake --build build-diff-native -j2 >>"$work/native-build.log" 2>&1 ||
  { echo "native build failed, see $work/native-build.log" >&2; exit 1; }

unbuilt=()
specs=()
for target in "${targets[@]}"; do
  dir=build-cross/$target
  log=$work/$target-build.log
  exe=$dir/quarvel
  if [ "${target_system[$target]}" = windows ]; then exe=$dir/quarvel.exe; fi
  : >"$log"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    echo "== $target: not set up yet, running scripts/cross.sh $target"
    scripts/cross.sh "$target" >>"$log" 2>&1 || echo "scripts/cross.sh $target failed, see $log"
  fi
  echo "== building $target"
  if [ -f "$dir/CMakeCache.txt" ] && cmake --build "$dir" --target quarvel -j2 >>"$log" 2>&1 &&
     [ -x "$exe" ]; then
    specs+=("$target=$exe")
  else
    echo "$target: build failed, no cases run; see $log"
    grep -m5 -E 'error' "$log" | sed 's/^/  /' || true
    unbuilt+=("$target")
  fi
done

# The wine prefix scripts/cross.sh uses, set up before the first case.
windows=0
for spec in "${specs[@]}"; do
  if [ "${target_system[${spec%%=*}]}" = windows ]; then windows=1; fi
done
if [ "$windows" -eq 1 ]; then
  wine_prefix
  # Kept up for the whole run: a server exiting a moment after one case can
  # take the next case's program down with it (exit status 1, nothing run).
  # It holds no descriptor of ours, so a pipe this script writes to closes
  # when the script ends.
  wineserver -p </dev/null >/dev/null 2>&1
  trap 'wineserver -k 2>/dev/null || true' EXIT
fi

status=0
python3 tests/differential/differential.py "$work" build-diff-native/quarvel "${specs[@]}" || status=$?
for target in "${unbuilt[@]}"; do
  echo "$target: not built, 0 cases run"
  status=1
done
exit "$status"
