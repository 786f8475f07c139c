#!/usr/bin/env bash
# Compiles and links the whole program (not the tests) for macOS on x86-64
# and on arm64, to catch the POSIX layer or the CMake files relying on Linux.
# Debian has no macOS cross toolchain, so this uses Zig 0.11.0's clang with
# the macOS headers and libc++ it carries, as scripts/install-deps.sh
# installed it into build-macos/zig-0.11.0. zlib, which Zig does not carry,
# is built for each architecture first from Debian's zlib sources (which
# scripts/install-deps.sh fetched), as for the cross targets Debian has no
# packages for, and linked in statically. Nothing built here is run or
# shipped: a macOS user builds with Apple's own tools and the system's zlib
# (see the README).
# Prints an "ok" line per architecture; exits non-zero when a file does not
# compile or the program does not link.
#   scripts/macos-check.sh [x86_64] [aarch64]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
arches=("$@")
if [ ${#arches[@]} -eq 0 ]; then arches=(x86_64 aarch64); fi

zig=$PWD/build-macos/zig-0.11.0/zig
[ -x "$zig" ] || fail "no $zig: run scripts/install-deps.sh first"
[ -f "$zlib_source_tree/zlib.h" ] || fail "no zlib sources in $zlib_source_tree: run scripts/install-deps.sh first"
# Zig's caches (the libc++ it builds for each target among them) stay in the
# build folder.
export ZIG_GLOBAL_CACHE_DIR=$PWD/build-macos/zig-cache ZIG_LOCAL_CACHE_DIR=$PWD/build-macos/zig-cache

for arch in "${arches[@]}"; do
  case "$arch" in
    x86_64) macho="Mach-O 64-bit x86_64 executable" ;;
    aarch64) macho="Mach-O 64-bit arm64 executable" ;;
    *) fail "unknown architecture $arch (x86_64 or aarch64)" ;;
  esac
  dir=$PWD/build-macos/$arch
  log=$dir/build.log
  mkdir -p "$dir/bin"

  # CMake takes one program as the compiler, so zig's cc (for zlib), c++, ar
  # and ranlib get a script each. CMake's probe of the compiler passes
  # -Wl,-v, which zig's linker refuses; it is dropped.
  for tool in cc c++; do
    cat >"$dir/bin/$tool" <<EOF
#!/bin/sh
for arg do
  shift
  [ "\$arg" = -Wl,-v ] || set -- "\$@" "\$arg"
done
exec "$zig" $tool -target $arch-macos "\$@"
EOF
  done
  printf '#!/bin/sh\nexec "%s" ar "$@"\n' "$zig" >"$dir/bin/ar"
  printf '#!/bin/sh\nexec "%s" ranlib "$@"\n' "$zig" >"$dir/bin/ranlib"
  chmod +x "$dir/bin/cc" "$dir/bin/c++" "$dir/bin/ar" "$dir/bin/ranlib"
  cat >"$dir/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER "$dir/bin/cc")
set(CMAKE_CXX_COMPILER "$dir/bin/c++")
set(CMAKE_AR "$dir/bin/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "$dir/bin/ranlib" CACHE FILEPATH "")
set(QUARVEL_ZLIB_ROOT "$dir/zlib")
EOF

  # zlib for this architecture, built again when its sources, how they are
  # built or the compiler's scripts change.
  stamp=$(cat "$zlib_source_tree/../prepared" cmake/zlib-from-source/CMakeLists.txt "$dir/toolchain.cmake" "$dir/bin/cc" | sha256sum)
  if [ "$(cat "$dir/zlib/prepared" 2>/dev/null)" != "$stamp" ]; then
    build_zlib_from_source "$dir/toolchain.cmake" "$dir/zlib" "$dir/zlib.log"
    echo "$stamp" >"$dir/zlib/prepared"
  fi

  cmake -S . -B "$dir/build" -DCMAKE_TOOLCHAIN_FILE="$dir/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DQUARVEL_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$log" 2>&1 ||
    { tail -n 40 "$log" >&2; fail "macOS $arch: CMake cannot configure the build (see $log)"; }

  if cmake --build "$dir/build" --target quarvel -j"$jobs" >>"$log" 2>&1; then
    kind=$(file -b "$dir/build/quarvel")
    [[ "$kind" == "$macho"* ]] || fail "macOS $arch: the program is $kind"
    echo "ok   macOS $arch: every file compiles and the program links ($kind)"
    continue
  fi

  # The build failed: compile every file alone and see which fail, and how.
  rm -rf "$dir/files"
  failures=$(python3 - "$dir/build/compile_commands.json" "$dir/files" <<'EOF'
import json, os, subprocess, sys
entries = json.load(open(sys.argv[1]))
out_dir = sys.argv[2]
os.makedirs(out_dir, exist_ok=True)
for entry in sorted(entries, key=lambda e: e["file"]):
    name = os.path.relpath(entry["file"])
    result = subprocess.run(entry["command"], shell=True, cwd=entry["directory"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        with open(os.path.join(out_dir, name.replace("/", "_") + ".log"), "w") as log:
            log.write(result.stdout)
        print(name)
EOF
  )
  if [ -z "$failures" ]; then
    tail -n 40 "$log" >&2
    fail "macOS $arch: every file compiles, but the program does not link (see $log)"
  fi
  for file in $failures; do
    echo "--- $file:" >&2
    grep -E ': (error|fatal error): ' "$dir/files/${file//\//_}.log" | head -n 20 >&2 || true
  done
  fail "macOS $arch: files that do not compile: $(echo $failures) (logs in $dir/files, the build's in $log)"
done
