#!/usr/bin/env bash
# Runs the program of every static Linux tarball in a root that holds nothing
# but the program and its inputs: a chroot into an otherwise empty folder, on
# this machine's kernel for x86_64 and i686, and for the other processors
# with qemu-user's emulator (itself a static program) put into that root
# beside them, started with no library path, so that there is no library
# anywhere for the program to find. Each program makes a line graph (/C), a
# graph with the values stored in it (/E), reads them back (/X), does the
# same with a PNG (whose rows the zlib linked into the program inflates) and
# is refused an output that exists; each run must give the same files, standard
# output and exit status, byte for byte, as the same run of the native
# build. Prints an "ok" line per tarball; exits non-zero on the first
# difference. chroot needs root (sudo is used otherwise).
#   scripts/static-run-test.sh RELEASE-FOLDER NATIVE-PROGRAM
set -euo pipefail
cd "$(dirname "$0")/.."
dist=$1
native=$(realpath "$2")
. scripts/lib.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The runs, each as the arguments after the program; the files are named
# relative to the folder the runs share (/ in the chroot).
runs=(
  "/C graph.tga 768 index.txt"
  "/E stored.tga 600 index.txt volatility.txt"
  "/X stored.tga values.txt"
  "/E stored.png 600 index.txt volatility.txt"
  "/X stored.png png-values.txt"
  "/C graph.tga 768 index.txt"
)

# Makes a fresh folder holding the inputs.
fresh_root() {
  local dir=$1
  mkdir -p "$dir"
  cp examples/index.txt examples/volatility.txt "$dir/"
}

# The native runs, in a folder of their own.
expected=$work/native
fresh_root "$expected/files"
i=0
for run in "${runs[@]}"; do
  i=$((i + 1))
  # shellcheck disable=SC2086 # the arguments are single words
  status=0
  (cd "$expected/files" && "$native" $run) >"$expected/out.$i" 2>&1 || status=$?
  echo "$status" >"$expected/status.$i"
done
# The last run must have been refused (the image exists), the others not.
statuses=$(for i in $(seq ${#runs[@]}); do cat "$expected/status.$i"; done | tr -d '\n')
[ "$statuses" = 000001 ] || fail "the native program's runs ended with the statuses $statuses, not 000001"
cmp -s "$expected/files/values.txt" "$expected/files/png-values.txt" ||
  fail "the native program read other values back from the PNG than from the TGA"

# One tarball per target that has one, and no other.
mapfile -t targets < <(release_targets tar)
tarballs=("$dist"/quarvel-*-linux.tar.gz)
[ ${#tarballs[@]} -eq ${#targets[@]} ] ||
  fail "expected ${#targets[@]} static tarballs in $dist, found ${#tarballs[@]}"
for target in "${targets[@]}"; do
  cpu=${target_cpu[$target]}
  tarball=("$dist"/quarvel-*-"$cpu"-linux.tar.gz)
  [ -f "${tarball[0]}" ] || fail "no static tarball for $cpu in $dist"
  name=$(basename "${tarball[0]}" .tar.gz)
  unpacked=$work/unpacked-$cpu
  mkdir -p "$unpacked"
  tar -xzf "${tarball[0]}" -C "$unpacked"

  root=$work/root-$cpu
  fresh_root "$root"
  cp "$unpacked/$name/quarvel" "$root/quarvel"
  start=(/quarvel)
  how="on this kernel"
  emulator=${target_emulator[$target]}
  if [ "$emulator" != - ]; then
    qemu=$(command -v "$emulator") || fail "no emulator $emulator for $cpu"
    cp "$qemu" "$root/qemu"
    start=(/qemu /quarvel)
    how="under $emulator with no library path"
  fi
  contents_before=$(cd "$root" && find . | sort)

  i=0
  for run in "${runs[@]}"; do
    i=$((i + 1))
    status=0
    # shellcheck disable=SC2086 # the arguments are single words
    env -u QEMU_LD_PREFIX $sudo chroot "$root" "${start[@]}" $run >"$work/out.$cpu.$i" 2>&1 || status=$?
    [ "$status" = "$(cat "$expected/status.$i")" ] ||
      fail "$name, run '$run': exit status $status, native $(cat "$expected/status.$i"):"$'\n'"$(cat "$work/out.$cpu.$i")"
    cmp -s "$work/out.$cpu.$i" "$expected/out.$i" ||
      fail "$name, run '$run': its output differs from the native one:"$'\n'"$(diff "$expected/out.$i" "$work/out.$cpu.$i" | head -n 20)"
  done
  for file in graph.tga stored.tga values.txt stored.png png-values.txt; do
    [ -f "$root/$file" ] || fail "$name made no $file"
    cmp -s "$root/$file" "$expected/files/$file" || fail "$name: $file differs from the native build's"
  done
  # Nothing else was made or needed in the root.
  contents_after=$(cd "$root" && find . | sort)
  made=$(comm -13 <(echo "$contents_before") <(echo "$contents_after") | tr '\n' ' ')
  [ "$made" = "./graph.tga ./png-values.txt ./stored.png ./stored.tga ./values.txt " ] || fail "$name: the runs changed the root: $made"
  echo "ok   $name runs alone in an empty root ($how): /C, /E and /X of a TGA and a PNG, and a refused output, as the native build, byte for byte"
done
