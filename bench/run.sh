#!/usr/bin/env bash
# Benchmarks the Release build of quarvel on the largest inputs it accepts and
# checks the results against the performance targets.
#
#   bench/run.sh           warm-up run, then at least 5 timed runs per case
#   bench/run.sh --quick   one run per case, no warm-up (a smoke check only)
#
# Wall time comes from hyperfine (median) running the command itself, one
# run at a time, each case taking turns with its floor; peak memory is the
# maximum resident set size over three more runs under /usr/bin/time, which
# are not timed. Inputs are generated with a fixed seed into bench/work/
# (gitignored), and every output there is deleted before each run (quarvel
# never overwrites a file) and again at the end, because the images are
# hundreds of MB.
#
# Every case is printed beside its floor measured in the same rounds, and
# judged by the ratio (the PNG cases by turns with the TGA of the same graph,
# which is their floor: W1 at most 1.0, W2 0.5, W3 0.2; W2's PNG also on
# processor 0 alone, by turns with its TGA there, whose bands are then
# coded one after the other: reported; their sizes against
# the TGA's and against what zlib's best compression, level 9, makes of the
# same filtered rows, bench/zlib_best.py, with its time; and W2's PNG under a
# 64 MB address-space limit): gnuplot's png of the same graph for W1 (at most 1/60,
# both started without a shell), and for W2 and W3 the streaming floor, dd
# writing the image's number of bytes from /dev/zero through one reused
# 256 KiB buffer: at most 1.5, and W3 at most 2.5 when program and dd may
# use only processor 0. W4, the /X of the W2 image, at most 10 ms; W4-png, the
# /X of W2's PNG, by turns with W4, at most 2.5 times it, and so for five
# other pairs of walks of other seeds and steps (W4-png-WALK by turns with
# W4-WALK, /X of their own TGA): Gaussian steps, the same printed in full
# from 0, uniform steps, integer steps, and Gaussian noise on a walk. W1 and W4, whose
# time is largely the process's start, are also measured with the program
# linked statically as in the Linux tarballs (BUILD_DIR-static), beside the
# default build that links the system's libraries as the packages do. The "cold"
# cases are fresh processes run after the page cache was dropped (when this
# user may), so the program, its libraries and its input come from the disk
# again; W2's and W3's are compared with the streaming floor run cold too.
# Every run of every case is a fresh process. The machine may be shared: the
# load average is printed before and after.
#
# It needs gnuplot, hyperfine and /usr/bin/time, which scripts/install-deps.sh
# installs.
#
# Environment: JOBS (build parallelism, default 2), BUILD_DIR (default
# build-bench).
set -euo pipefail

usage() { echo "usage: $0 [--quick]" >&2; exit 2; }

QUICK=0
case "$#:${1:-}" in
  0:) ;;
  1:--quick) QUICK=1 ;;
  *) usage ;;
esac

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-build-bench}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
WORK="$ROOT/bench/work"
BIN="$BUILD_DIR/quarvel"
N=65535

if [ "$QUICK" = 1 ]; then
  WARMUP=0; RUNS=1; RUNS_SHORT=1
else
  WARMUP=1; RUNS=5; RUNS_SHORT=10   # the sub-second cases are cheap and noisier
fi

# ---------------------------------------------------------------- machine --
echo "quarvel benchmark$([ "$QUICK" = 1 ] && echo ' (--quick: one run per case, not for comparison)')"
echo "date:    $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "host:    $(uname -srm)"
cpu="$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo 2>/dev/null | head -n1)"
echo "cpu:     ${cpu:-unknown} (nproc $(nproc))"
echo "load:    $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"
echo "commit:  $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo unknown)"
echo

# ------------------------------------------------------------------ tools --
missing=()
command -v gnuplot >/dev/null 2>&1 || missing+=(gnuplot)
command -v hyperfine >/dev/null 2>&1 || missing+=(hyperfine)
[ -x /usr/bin/time ] || missing+=(/usr/bin/time)
command -v python3 >/dev/null 2>&1 || missing+=(python3)
if [ "${#missing[@]}" -gt 0 ]; then
  echo "missing: ${missing[*]}; run scripts/install-deps.sh first" >&2
  exit 1
fi

# ------------------------------------------------------------------ build --
echo "building $BIN (Release) ..."
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQUARVEL_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target quarvel writer_compare >/dev/null
# The tarballs' program: nothing shared, so no dynamic loader at start. Where
# the C library has no static form, those rows are left out.
STATIC_BIN="$BUILD_DIR-static/quarvel"
STATIC=0
echo "building $STATIC_BIN (Release, linked statically) ..."
if cmake -S "$ROOT" -B "$BUILD_DIR-static" -DCMAKE_BUILD_TYPE=Release -DQUARVEL_TESTS=OFF \
       -DQUARVEL_LINKAGE=static >/dev/null 2>&1 &&
   cmake --build "$BUILD_DIR-static" -j "${JOBS:-2}" --target quarvel >/dev/null 2>&1; then
  STATIC=1
else
  echo "(no static build here: the static rows are left out)"
fi
echo

# ----------------------------------------------------------------- inputs --
mkdir -p "$WORK"
# The other walks for /X (their values are generated below).
WALKS=(gauss repr uniform integer noisy)
OUTPUTS=(w1.tga w1.png w2.tga w2-ref.tga w3.tga w3-ref.tga w4.txt w4-png.txt dd.bin
         w1-quarvel.png w1-ref.png w2.png w2-ref.png w3.png w3-ref.png)
for walk in "${WALKS[@]}"; do OUTPUTS+=("$walk.tga" "$walk.png"); done
cleanup() { for f in "${OUTPUTS[@]}"; do rm -f "$WORK/$f"; done; }
trap cleanup EXIT
cleanup

python3 - "$WORK" "$N" <<'EOF'
import random, sys
work, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(65535)
def walk():
    level, out = 1000.0, []
    for _ in range(n):
        level += rng.gauss(0.0, 1.0)
        out.append("%.4f\n" % level)
    return out
for name, lines in (("walk1.txt", walk()), ("walk2.txt", walk()),
                    ("noise.txt", ["%.6f\n" % rng.random() for _ in range(n)])):
    with open("%s/%s" % (work, name), "w") as f:
        f.writelines(lines)
# Other pairs of walks for /X, each from its own seed: Gaussian steps; the
# same from 0, printed in full as Python prints a float; uniform steps;
# steps of one; and Gaussian steps with Gaussian noise on each value.
def other(seed, step, text=lambda v: "%.4f" % v, level=1000.0, noise=lambda r: 0.0):
    r = random.Random(seed)
    walks = []
    for _ in range(2):
        out, at = [], level
        for _ in range(n):
            at += step(r)
            out.append(text(at + noise(r)) + "\n")
        walks.append(out)
    return walks
for name, walks in (("gauss", other(1, lambda r: r.gauss(0.0, 1.0))),
                    ("repr", other(14, lambda r: r.gauss(0.0, 1.0), repr, 0.0)),
                    ("uniform", other(11, lambda r: r.uniform(-1.0, 1.0))),
                    ("integer", other(12, lambda r: r.choice((-1, 1)), lambda v: "%d" % v, 1000)),
                    ("noisy", other(13, lambda r: r.gauss(0.0, 1.0), noise=lambda r: r.gauss(0.0, 5.0)))):
    for i, lines in enumerate(walks):
        with open("%s/%s%d.txt" % (work, name, i + 1), "w") as f:
            f.writelines(lines)
EOF

cat > "$WORK/w1.gp" <<EOF
set terminal png size $N,768
set output '$WORK/w1.png'
unset key
unset border
unset tics
set margins 0,0,0,0
set autoscale fix
plot '$WORK/walk1.txt' with lines lc rgb 'black'
EOF

# Reference outputs: show that the commands work before anything is timed,
# give the image sizes for the dd floors, and the W2 image is the W4 input.
"$BIN" /E "$WORK/w2-ref.tga" $N "$WORK/walk1.txt" "$WORK/walk2.txt" >/dev/null
"$BIN" /C "$WORK/w3-ref.tga" 4096 "$WORK/noise.txt" >/dev/null
"$BIN" /C "$WORK/w1-ref.png" 768 "$WORK/walk1.txt" >/dev/null
"$BIN" /E "$WORK/w2-ref.png" $N "$WORK/walk1.txt" "$WORK/walk2.txt" >/dev/null
"$BIN" /C "$WORK/w3-ref.png" 4096 "$WORK/noise.txt" >/dev/null
if [ "$STATIC" = 1 ]; then
  "$STATIC_BIN" /C "$WORK/w1.tga" 768 "$WORK/walk1.txt" >/dev/null
  rm -f "$WORK/w1.tga"
fi
"$BIN" /C "$WORK/w1.tga" 768 "$WORK/walk1.txt" >/dev/null
W1_BYTES=$(stat -c %s "$WORK/w1.tga")
rm -f "$WORK/w1.tga"
W2_BYTES=$(stat -c %s "$WORK/w2-ref.tga")
W3_BYTES=$(stat -c %s "$WORK/w3-ref.tga")
rm -f "$WORK/w3-ref.tga"
echo "W2 image: $W2_BYTES bytes, W3 image: $W3_BYTES bytes"
echo

# ---------------------------------------------------------------- measure --
declare -A MED PEAK

# Whether the page cache may be dropped here (root, and not refused by a
# container).
DROP_CACHES=0
if sync && { echo 3 > /proc/sys/vm/drop_caches; } 2>/dev/null; then
  DROP_CACHES=1
  echo "cold cases: page cache dropped before every run"
else
  echo "cold cases: page cache may not be dropped here; fresh processes only"
fi
echo

declare -A CMD OUT
# define NAME OUTPUT COMMAND...: a case or a floor; OUTPUT is deleted before
# each of its runs, outside the timed part.
define() {
  local name=$1 out=$2; shift 2
  CMD[$name]="$(printf '%q ' "$@")"
  OUT[$name]=$out
}

# one NAME: a single timed run of NAME (hyperfine -N, the command itself), its
# wall time added to NAME.times. A NAME ending in -cold also drops the page
# cache before it, where that is allowed. A run that fails stops hyperfine and
# so the whole script.
one() {
  local name=$1 prepare
  prepare="rm -f $(printf '%q' "${OUT[$name]}")"
  case "$name:$DROP_CACHES" in
    # hyperfine -N runs this without a shell too
    *-cold:1) prepare="sh -c '$prepare && sync && echo 3 > /proc/sys/vm/drop_caches'" ;;
  esac
  hyperfine -N --style none --runs 1 --prepare "$prepare" --export-csv "$WORK/one.csv" "${CMD[$name]}" > /dev/null
  awk -F, 'NR == 2 { print $2 }' "$WORK/one.csv" >> "$WORK/$name.times"
}

# measure RUNS NAME...: WARMUP untimed rounds, then RUNS timed ones; a round
# runs each NAME once, in turn, so that a case and its floor meet the same
# state of the machine (its speed drifts by tens of percent within minutes,
# more than the differences measured here). Then each NAME's median, and its
# peak memory: the largest maximum resident set size over three more runs
# under /usr/bin/time, not timed (the wrapper's own start costs about a
# millisecond, an eighth of W1).
measure() {
  local runs=$1 name round mem
  shift
  for name in "$@"; do : > "$WORK/$name.times"; done
  # What the cases before left for the system to write back (hundreds of MB
  # after W2 and W3) is written first, not during these runs: W4 right after
  # 600 MB of images took 10.6 to 11.0 ms, after a sync 10.1 to 10.5.
  sync
  for ((round = 0; round < WARMUP + runs; round++)); do
    for name in "$@"; do one "$name"; done
  done
  for name in "$@"; do
    echo "== $name: ${CMD[$name]}"
    MED[$name]=$(tail -n "$runs" "$WORK/$name.times" | sort -g | awk '{ v[NR] = $1 }
      END { printf "%.5f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    tail -n "$runs" "$WORK/$name.times" | sort -g | awk -v m="${MED[$name]}" '{ v[NR] = $1 }
      END { printf "  median %s s, range %.4f .. %.4f s over %d runs\n", m, v[1], v[NR], NR }'
    mem="$WORK/$name.mem"
    : > "$mem"
    for round in 1 2 3; do
      rm -f "${OUT[$name]}"
      eval "/usr/bin/time -f %M -a -o $(printf '%q' "$mem") ${CMD[$name]}" > /dev/null
    done
    PEAK[$name]=$(awk '$1 > m { m = $1 } END { printf "%.1f", m * 1024 / 1e6 }' "$mem")
    rm -f "$mem" "$WORK/$name.times" "${OUT[$name]}"
  done
  rm -f "$WORK/one.csv"
}

W1_CMD=("$BIN" /C "$WORK/w1.tga" 768 "$WORK/walk1.txt")
W2_CMD=("$BIN" /E "$WORK/w2.tga" $N "$WORK/walk1.txt" "$WORK/walk2.txt")
W3_CMD=("$BIN" /C "$WORK/w3.tga" 4096 "$WORK/noise.txt")
# The streaming floor: the same number of bytes (to the 256 KiB) from one
# reused 256 KiB buffer, the least the system needs to take them at all.
STREAM_BLOCK=262144
W2_STREAM=(dd if=/dev/zero of="$WORK/dd.bin" bs=$STREAM_BLOCK count=$((W2_BYTES / STREAM_BLOCK)) status=none)
W3_STREAM=(dd if=/dev/zero of="$WORK/dd.bin" bs=$STREAM_BLOCK count=$((W3_BYTES / STREAM_BLOCK)) status=none)
define W1-quarvel "$WORK/w1.tga" "${W1_CMD[@]}"
define W1-gnuplot "$WORK/w1.png" gnuplot "$WORK/w1.gp"
define W2 "$WORK/w2.tga" "${W2_CMD[@]}"
define W2-stream "$WORK/dd.bin" "${W2_STREAM[@]}"
define W3 "$WORK/w3.tga" "${W3_CMD[@]}"
define W3-stream "$WORK/dd.bin" "${W3_STREAM[@]}"
# The same graphs as PNG.
define W1-png "$WORK/w1-quarvel.png" "$BIN" /C "$WORK/w1-quarvel.png" 768 "$WORK/walk1.txt"
define W2-png "$WORK/w2.png" "$BIN" /E "$WORK/w2.png" $N "$WORK/walk1.txt" "$WORK/walk2.txt"
define W3-png "$WORK/w3.png" "$BIN" /C "$WORK/w3.png" 4096 "$WORK/noise.txt"
# One processor (taskset -c 0, for the program and for dd): the program then
# writes without its output thread.
define W2-1cpu "$WORK/w2.tga" taskset -c 0 "${W2_CMD[@]}"
define W2-stream-1cpu "$WORK/dd.bin" taskset -c 0 "${W2_STREAM[@]}"
define W3-1cpu "$WORK/w3.tga" taskset -c 0 "${W3_CMD[@]}"
define W2-png-1cpu "$WORK/w2.png" taskset -c 0 "$BIN" /E "$WORK/w2.png" $N "$WORK/walk1.txt" "$WORK/walk2.txt"
define W3-stream-1cpu "$WORK/dd.bin" taskset -c 0 "${W3_STREAM[@]}"
define W4 "$WORK/w4.txt" "$BIN" /X "$WORK/w2-ref.tga" "$WORK/w4.txt"
define W4-png "$WORK/w4-png.txt" "$BIN" /X "$WORK/w2-ref.png" "$WORK/w4-png.txt"
define W1-static "$WORK/w1.tga" "$STATIC_BIN" /C "$WORK/w1.tga" 768 "$WORK/walk1.txt"
define W4-static "$WORK/w4.txt" "$STATIC_BIN" /X "$WORK/w2-ref.tga" "$WORK/w4.txt"
define W1-cold "$WORK/w1.tga" "${W1_CMD[@]}"
define W2-cold "$WORK/w2.tga" "${W2_CMD[@]}"
define W2-stream-cold "$WORK/dd.bin" "${W2_STREAM[@]}"
define W3-cold "$WORK/w3.tga" "${W3_CMD[@]}"
define W3-stream-cold "$WORK/dd.bin" "${W3_STREAM[@]}"

# W1 and W4 as the packages build them and, where it can be built, as the
# tarballs do.
W1_CASES=(W1-quarvel)
W4_CASES=(W4)
if [ "$STATIC" = 1 ]; then
  W1_CASES+=(W1-static)
  W4_CASES+=(W4-static)
fi

# Each case in turn with its floor.
measure "$RUNS_SHORT" "${W1_CASES[@]}" W1-png W1-gnuplot
measure "$RUNS" W2 W2-png W2-stream
measure "$RUNS" W3 W3-png W3-stream
ONE_CPU=0
if command -v taskset >/dev/null 2>&1 && taskset -c 0 true 2>/dev/null; then
  ONE_CPU=1
  measure "$RUNS" W2-1cpu W2-png-1cpu W2-stream-1cpu
  measure "$RUNS" W3-1cpu W3-stream-1cpu
fi
measure "$RUNS_SHORT" "${W4_CASES[@]}" W4-png
# /X of the other walks' PNGs, each by turns with /X of its own TGA; each
# TGA (100 to 300 MB) is deleted once measured.
declare -A WALK_TGA_BYTES
for walk in "${WALKS[@]}"; do
  "$BIN" /E "$WORK/$walk.tga" $N "$WORK/${walk}1.txt" "$WORK/${walk}2.txt" >/dev/null
  "$BIN" /E "$WORK/$walk.png" $N "$WORK/${walk}1.txt" "$WORK/${walk}2.txt" >/dev/null
  WALK_TGA_BYTES[$walk]=$(stat -c %s "$WORK/$walk.tga")
  define "W4-$walk" "$WORK/w4.txt" "$BIN" /X "$WORK/$walk.tga" "$WORK/w4.txt"
  define "W4-png-$walk" "$WORK/w4-png.txt" "$BIN" /X "$WORK/$walk.png" "$WORK/w4-png.txt"
  measure "$RUNS_SHORT" "W4-$walk" "W4-png-$walk"
  rm -f "$WORK/$walk.tga"
done
measure "$RUNS" W1-cold
measure "$RUNS" W2-cold W2-stream-cold
measure "$RUNS" W3-cold W3-stream-cold
echo

# ----------------------------------------------------------------- report --
le() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
# Medians to 10 microseconds, ratios shown to four places and judged
# unrounded: W1's and W4's targets lie within a millisecond of what they
# measure, where rounding to whole milliseconds once decided the verdict.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.4f", a / b; else printf "n/a" }'; }
verdict() { if "$@"; then echo PASS; else echo FAIL; fi; }
both() { le "$1" "$2" && le "$3" "$4"; }
MB_LIMIT=12
W1_MB_LIMIT=8

# case, its floor, the largest ratio allowed, the memory limit
row() { printf '%-14s %9s  %-14s %9s  %7s  %8s   %-22s %s\n' "$@"; }
row case "median s" floor "median s" ratio "peak MB" target result
# judge NAME FLOOR LIMIT MB: LIMIT is the largest ratio allowed, as awk
# reads it (1/60 too).
judge() {
  local name=$1 floor=$2 limit=$3 mb=$4 within=FAIL
  if awk -v a="${MED[$name]}" -v b="${MED[$floor]}" "BEGIN { exit !(b > 0 && a / b <= $limit) }" &&
     le "${PEAK[$name]}" "$mb"; then
    within=PASS
  fi
  row "$name" "${MED[$name]}" "$floor" "${MED[$floor]}" "$(ratio "${MED[$name]}" "${MED[$floor]}")" "${PEAK[$name]}" \
    "ratio <= $limit, <= $mb MB" "$within"
}
for name in "${W1_CASES[@]}"; do judge "$name" W1-gnuplot 1/60 "$W1_MB_LIMIT"; done
judge W2 W2-stream 1.5 "$MB_LIMIT"
judge W3 W3-stream 1.5 "$MB_LIMIT"
if [ "$ONE_CPU" = 1 ]; then
  row W2-1cpu "${MED[W2-1cpu]}" W2-stream-1cpu "${MED[W2-stream-1cpu]}" \
    "$(ratio "${MED[W2-1cpu]}" "${MED[W2-stream-1cpu]}")" "${PEAK[W2-1cpu]}" "(no target)" ""
  judge W3-1cpu W3-stream-1cpu 2.5 "$MB_LIMIT"
else
  echo "(taskset is missing: no one-processor cases)"
fi
for name in "${W4_CASES[@]}"; do
  row "$name" "${MED[$name]}" "" "" "" "${PEAK[$name]}" "<= 0.010 s, <= $MB_LIMIT MB" \
    "$(verdict both "${MED[$name]}" 0.010 "${PEAK[$name]}" "$MB_LIMIT")"
done
row W1-cold "${MED[W1-cold]}" W1-quarvel "${MED[W1-quarvel]}" "$(ratio "${MED[W1-cold]}" "${MED[W1-quarvel]}")" \
  "${PEAK[W1-cold]}" "(cold)" ""
for name in W2 W3; do
  row "$name-cold" "${MED[$name-cold]}" "$name-stream-cold" "${MED[$name-stream-cold]}" \
    "$(ratio "${MED[$name-cold]}" "${MED[$name-stream-cold]}")" "${PEAK[$name-cold]}" "(cold)" ""
done
echo
echo "PNG, by turns with the TGA of the same graph:"
row case "median s" floor "median s" ratio "peak MB" target result
judge W1-png W1-quarvel 1.0 "$W1_MB_LIMIT"
judge W2-png W2 0.5 "$MB_LIMIT"
if [ "$ONE_CPU" = 1 ]; then
  row W2-png-1cpu "${MED[W2-png-1cpu]}" W2-1cpu "${MED[W2-1cpu]}" \
    "$(ratio "${MED[W2-png-1cpu]}" "${MED[W2-1cpu]}")" "${PEAK[W2-png-1cpu]}" "(no target)" ""
fi
judge W3-png W3 0.2 "$MB_LIMIT"
# Reading the values back from W2's PNG: its stored rows inflated; and from
# the other walks' PNGs, each against its own TGA.
judge W4-png W4 2.5 "$MB_LIMIT"
for walk in "${WALKS[@]}"; do judge "W4-png-$walk" "W4-$walk" 2.5 "$MB_LIMIT"; done
# sizes NAME TGA PNG LIMIT: the PNG's size against the TGA's, and against
# zlib's best of the same rows (at most 1.2 of it).
size_row() { printf '%-14s %12s %12s  %-9s %-12s %12s  %-7s %-8s %s
' "$@"; }
echo
size_row case "TGA bytes" "PNG bytes" "PNG/TGA" target "zlib -9" "PNG/it" "its s" result
sizes() {
  local name=$1 tga=$2 png=$3 limit=$4 best seconds result=FAIL
  read -r best seconds < <(python3 "$ROOT/bench/zlib_best.py" "$png")
  local size
  size=$(stat -c %s "$png")
  if awk -v p="$size" -v t="$tga" -v b="$best" "BEGIN { exit !(p / t <= $limit && p / b <= 1.2) }"; then
    result=PASS
  fi
  size_row "$name" "$tga" "$size" "1/$(awk -v p="$size" -v t="$tga" 'BEGIN { printf "%.1f", t / p }')" \
    "<= $limit" "$best" "$(ratio "$size" "$best")" "$seconds" "$result"
}
sizes W1 "$W1_BYTES" "$WORK/w1-ref.png" 1
sizes W3 "$W3_BYTES" "$WORK/w3-ref.png" 1/200
if [ "$QUICK" = 1 ]; then
  echo "(--quick: W2's PNG against zlib -9, about a minute and a half, left out)"
  size_row W2 "$W2_BYTES" "$(stat -c %s "$WORK/w2-ref.png")" "" "<= 1/15" "" "" "" ""
else
  sizes W2 "$W2_BYTES" "$WORK/w2-ref.png" 1/15
fi
for walk in "${WALKS[@]}"; do
  size=$(stat -c %s "$WORK/$walk.png")
  size_row "W2-$walk" "${WALK_TGA_BYTES[$walk]}" "$size" \
    "1/$(awk -v p="$size" -v t="${WALK_TGA_BYTES[$walk]}" 'BEGIN { printf "%.1f", t / p }')" "(/X only)" "" "" "" ""
done
# The largest graph as PNG within a 64 MB address space.
rm -f "$WORK/w2.png"
if (ulimit -v 65536 && "$BIN" /E "$WORK/w2.png" $N "$WORK/walk1.txt" "$WORK/walk2.txt" >/dev/null); then
  echo "W2-png under a 64 MB address-space limit: PASS"
else
  echo "W2-png under a 64 MB address-space limit: FAIL"
fi
rm -f "$WORK/w2.png"
echo
echo "floors: gnuplot's png of the same graph; dd streaming the image's bytes from a reused 256 KiB buffer"
[ "$STATIC" = 1 ] && echo "-static: the program linked statically, as in the Linux tarballs; the others link the system's libraries"
echo "(MB = 10^6 bytes; peak = largest max RSS over three untimed runs)"
echo "load:   $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown) (after the timed runs)"

# The fast encoder against the per-pixel reference on the W1 and W2 pictures
# (encoding only, into memory; both must give the same bytes).
echo
echo "encoder: fast vs per-pixel (target: at least 10 x faster)"
for case in "W1 768 C $WORK/walk1.txt" "W2 65535 E $WORK/walk1.txt $WORK/walk2.txt"; do
  set -- $case
  name=$1
  shift
  line=$("$BUILD_DIR/tests/writer_compare" "$@" | tail -n 1)
  speedup=$(echo "$line" | sed -n 's/.*s, \([0-9.]*\) x faster.*/\1/p')
  printf '%-4s %s   %s\n' "$name" "$line" "$(verdict le 10 "${speedup:-0}")"
done

# ---------------------------------------------------------- value reading --
# Reading W1's 65535 values in-process (LoadValueSeries: open, scan, extremes,
# report), median of 200 runs (20 with --quick). Target: well under 1 ms per
# 10,000 values.
echo
echo "value reading (target: well under 1 ms per 10,000 values)"
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target read_values >/dev/null
"$BUILD_DIR/tests/read_values" "$WORK/walk1.txt" "$([ "$QUICK" = 1 ] && echo 20 || echo 200)" 2>&1
