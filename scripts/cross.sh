#!/usr/bin/env bash
# Builds the program and its portable tests for the cross targets (those
# scripts/targets.txt marks cross) and runs the tests there: Windows under
# wine, i686 Linux as real 32-bit processes, the other Linux ones under
# qemu-user (each as its toolchain file says). On the 32-bit Linux targets
# the program's file calls are checked to be the large-file ones. The
# binaries are left in build-cross/TARGET/ for the differential check. Each
# target's wall and CPU time is printed after it. Arguments: the targets to
# build (default: all of them).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
choose_cross_targets "$@"

for target in "${targets[@]}"; do
  if [ "${target_system[$target]}" = windows ]; then wine_prefix; break; fi
done

# -Wrestrict stays a warning: GCC 12 gives false ones at -O3 inside
# std::string's operator+ (GCC bug 105651), in our tests and in GoogleTest.
for target in "${targets[@]}"; do
  dir=build-cross/$target
  echo "== $target"
  TIMEFORMAT="== $target: %0R s wall, %0U s user, %0S s sys"
  time {
    cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$target.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-Werror -Wno-error=restrict" >/dev/null
    cmake --build "$dir" -j"$jobs"
    parallel=$jobs
    if [ "${target_system[$target]}" = linux ]; then
      scripts/large-file-imports.sh "$target" "$dir"
    else
      # wine is flaky when two of its processes start at once.
      parallel=1
    fi
    ctest --test-dir "$dir" --output-on-failure -j"$parallel"
  }
done
