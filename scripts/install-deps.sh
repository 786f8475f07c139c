#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when any is
# missing: compilers, CMake, GoogleTest, the sanitizer and fuzzer runtime, the
# independent TGA decoders the tests compare against, valgrind, the cross
# compilers and emulators of the other targets (GoogleTest's sources are built
# for each of them), and what the packaging checks use: mandoc and man-db for
# the manual page, dpkg-dev for dpkg-shlibdeps, unzip for the Windows zip,
# lintian and devscripts' hardening-check for the Debian package, and
# diffoscope to show how two builds differ when they should not.
set -euo pipefail
packages=(cmake make g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
          netpbm imagemagick graphicsmagick valgrind
          googletest g++-mingw-w64-x86-64-posix wine wine64 qemu-user-static
          g++-i686-linux-gnu g++-aarch64-linux-gnu g++-s390x-linux-gnu
          g++-arm-linux-gnueabihf g++-riscv64-linux-gnu g++-powerpc-linux-gnu
          mandoc man-db dpkg-dev unzip python3 lintian devscripts diffoscope-minimal)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${1:-}" != "--update" ] && [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
