#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan + UBSan) and runs each one for
# the given number of seconds (default 60). Exits non-zero when any harness
# reports a crash, a sanitizer error, a leak, a timeout or an out-of-memory.
#   scripts/fuzz.sh [seconds]
# Environment:
#   QUARVEL_FUZZ_BUILD   build folder (default build-fuzz)
#   QUARVEL_FUZZ_JOBS    harnesses run at the same time (default 1)
#   QUARVEL_FUZZ_ONLY    names of the harnesses to run (default all four)
# New corpus entries go to fuzz/corpus-<harness>/ (not committed), the
# committed seeds in fuzz/seeds/<harness>/ are read as a second corpus, and
# crashing inputs land in fuzz/corpus-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${QUARVEL_FUZZ_BUILD:-build-fuzz}
jobs=${QUARVEL_FUZZ_JOBS:-1}
harnesses=(${QUARVEL_FUZZ_ONLY:-extract value_input roundtrip png_extract})

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQUARVEL_SANITIZE=ON -DQUARVEL_TESTS=OFF -DQUARVEL_FUZZ=ON -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build "$build" -j2 --target "${harnesses[@]/%/_fuzzer}"

mkdir -p fuzz/corpus-artifacts
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One harness: its log goes to fuzz/corpus-artifacts/<harness>.log.
run_one() {
  local name=$1
  local corpus=fuzz/corpus-$name
  local log=fuzz/corpus-artifacts/$name.log
  local extra=()
  case $name in
    value_input) extra=(-dict=fuzz/values.dict -max_len=4096) ;;
    roundtrip) extra=(-dict=fuzz/values.dict -max_len=2048) ;;
    extract) extra=(-max_len=8192) ;;
    png_extract) extra=(-max_len=4096) ;;
  esac
  mkdir -p "$corpus"
  local status=0
  "$build/fuzz/${name}_fuzzer" "$corpus" "fuzz/seeds/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
    -print_final_stats=1 -artifact_prefix="fuzz/corpus-artifacts/$name-" "${extra[@]}" \
    >"$log" 2>&1 || status=$?
  # UBSan with recovery, or a report that did not stop the run, still fails.
  if grep -qE '^==[0-9]+==ERROR|runtime error:|^SUMMARY: |check failed:' "$log"; then
    [ "$status" -ne 0 ] || status=1
  fi
  local last
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  if [ "$status" -ne 0 ]; then
    echo "FAIL $name (exit $status), see $log:"
    grep -E 'ERROR|runtime error|SUMMARY|check failed|Test unit written|timeout|out-of-memory' "$log" | head -n 20
  else
    echo "ok   $name: $last"
    grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec' "$log" | sed 's/^/     /'
  fi
  return "$status"
}

failed=0
pids=()
names=()
for name in "${harnesses[@]}"; do
  run_one "$name" &
  pids+=($!)
  names+=("$name")
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
exit "$failed"
