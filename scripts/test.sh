#!/usr/bin/env bash
# Builds and runs every test: the normal build with GCC, the whole suite again
# built with Clang under AddressSanitizer and UndefinedBehaviorSanitizer, the
# tests of the image writer's output thread under ThreadSanitizer, the
# portable tests on the cross targets (Windows under wine; i686 as 32-bit
# processes; aarch64, s390x, armhf, riscv64 and powerpc under qemu-user) with
# the differential check against them, the macOS build check (the program
# compiled and linked for x86-64 and arm64 macOS, never run), each fuzz
# harness for a minute (QUARVEL_FUZZ_SECONDS to change that), and last the
# manual page, the install rules and the release (scripts/shipping-test.sh,
# which builds every package, runs the static programs in empty roots,
# installs the RPM into a scratch root and the .deb on this machine and
# removes it again).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

./scripts/install-deps.sh

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS=-Werror
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure -j"$jobs" | tee "$logs/gcc.log"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-Werror
cmake --build build-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs" | tee "$logs/sanitize.log"

# The image writer's output thread under ThreadSanitizer: only the tests that
# run it (the writer against its oracle, whole runs with failing writes and
# breaks while blocks are queued), so this stage stays short.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE_THREAD=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-Werror
cmake --build build-tsan -j"$jobs" --target writer_oracle_test image_writer_test break_test
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R '^(WriterOracle|ImageWriter[A-Za-z]*|BreakTest)\.' \
  | tee "$logs/tsan.log"

# The other targets: Windows under wine, i686 as 32-bit processes, the other
# Linux ones under qemu-user, each running the portable tests.
./scripts/cross.sh | tee "$logs/cross.log"
# The same command lines run by the native and by every cross binary must
# give the same files, exit status and standard output.
./scripts/differential.sh | tee "$logs/differential.log"

# The whole program (not the tests) compiled and linked for macOS, to catch
# the POSIX layer or the CMake files relying on Linux; never run.
./scripts/macos-check.sh | tee "$logs/macos.log"

QUARVEL_FUZZ_JOBS=${QUARVEL_FUZZ_JOBS:-$jobs} ./scripts/fuzz.sh "${QUARVEL_FUZZ_SECONDS:-60}" | tee "$logs/fuzz.log"

./scripts/shipping-test.sh build-test | tee "$logs/shipping.log"

# One closing line over all of it: every ctest case of both builds, every
# fuzz harness, each macOS architecture and every shipping check (any
# failure has already stopped the script).
passed=0
for log in "$logs/gcc.log" "$logs/sanitize.log" "$logs/tsan.log" "$logs/cross.log"; do
  passed=$((passed + $(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ' "$log" || true)))
done
for log in "$logs/macos.log" "$logs/fuzz.log" "$logs/shipping.log"; do
  passed=$((passed + $(grep -c '^ok ' "$log" || true)))
done
# Each target's agreement with the native binary counts once (the summary
# after the total time).
passed=$((passed + $(sed -n '/^total time/,$p' "$logs/differential.log" | grep -cE '^[a-z0-9_-]+: [0-9]+ cases, 0 differences' || true)))
echo
echo "all: $passed passed, 0 failed"
