#!/usr/bin/env bash
# Checks that the program built for a 32-bit Linux target reaches files only
# through the C library's large-file calls (open64, __stat64_time64, ...):
# the plain open, stat, fstat or lseek of a 32-bit system refuse any file
# past 2 GiB. A 64-bit target has only the one kind of each and passes as it
# is. Arguments: the target's GNU triple (its binutils are used) and its
# build directory. Exit status 1 when a plain call is found.
#
# A dynamically linked program names the calls it imports; a static one
# imports nothing, so then the program's own objects are looked at, whose
# undefined symbols name the same calls.
set -euo pipefail
target=$1
dir=$2
exe=$dir/quarvel

if ! "$target-readelf" -h "$exe" | grep -qE 'Class:[[:space:]]+ELF32'; then
  echo "$target: 64-bit, every file call takes 64-bit sizes"
  exit 0
fi
if "$target-readelf" -d "$exe" | grep -q '(NEEDED)'; then
  what="the imports of $exe"
  symbols=$("$target-nm" -D --undefined-only "$exe")
else
  what="the objects of the statically linked $exe"
  symbols=$("$target-nm" --undefined-only "$dir/libquarvel_core.a" "$dir/libquarvel_seam.a" \
    "$dir/CMakeFiles/quarvel.dir/src/driver/main.cpp.o")
fi
names=$(awk '$1 == "U" || $1 == "w" { sub(/@.*/, "", $2); print $2 }' <<<"$symbols" | sort -u)

# Every call of glibc's that has a separate large-file version on 32-bit
# systems and that a program like this one could come to use.
plain='^(open|openat|creat|stat|fstat|lstat|fstatat|lseek|ftruncate|truncate|pread|pwrite|preadv|pwritev|mmap|fopen|freopen|fseeko|ftello|fgetpos|fsetpos|tmpfile|readdir|scandir|statfs|fstatfs|statvfs|fstatvfs|getrlimit|setrlimit|prlimit|sendfile|fcntl|lockf|posix_fadvise|posix_fallocate|fallocate|ftw|nftw)$'
found=$(grep -E "$plain" <<<"$names" || true)
if [ -n "$found" ]; then
  echo "$target: plain file calls without large-file support in $what:" $found
  exit 1
fi
# The check must have seen the program's file calls at all.
if ! grep -qx 'open64' <<<"$names"; then
  echo "$target: no open64 among $what; the check cannot tell"
  exit 1
fi
echo "$target: large-file calls only in $what:" \
  $(grep -E 'open|stat|seek|truncate' <<<"$names")
