#!/usr/bin/env bash
# Builds the program and its portable tests for the cross targets and runs
# the tests there: Windows x86-64 (mingw-w64) under wine; i686 Linux as real
# 32-bit processes; aarch64, s390x, armhf, riscv64 and powerpc Linux under
# qemu-user (each as its toolchain file says). On the 32-bit
# Linux targets the program's file calls are checked to be the large-file
# ones. The binaries are left in build-cross/TARGET/ for the differential
# check. Each target's wall and CPU time is printed after it. Arguments: the
# targets to build (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(mingw-w64-x86_64 i686-linux-gnu aarch64-linux-gnu s390x-linux-gnu
           arm-linux-gnueabihf riscv64-linux-gnu powerpc-linux-gnu)
fi

# One wine prefix for the whole run, made before any test starts: two wine
# processes that both find no prefix race to create it.
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$PWD/build-cross/wine}
if [[ " ${targets[*]} " == *" mingw-w64-x86_64 "* ]]; then
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1 || true
    wineserver --wait || true
  fi
fi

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
    if [ "$target" != mingw-w64-x86_64 ]; then scripts/large-file-imports.sh "$target" "$dir"; fi
    # wine is flaky when two of its processes start at once.
    parallel=$jobs
    if [ "$target" = mingw-w64-x86_64 ]; then parallel=1; fi
    ctest --test-dir "$dir" --output-on-failure -j"$parallel"
  }
done
