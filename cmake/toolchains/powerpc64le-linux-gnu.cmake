# Cross build for 64-bit little-endian PowerPC Linux (Debian's ppc64el,
# POWER8 and later) with Debian's cross compiler; the test programs run
# under qemu-user with the cross target's libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CMAKE_C_COMPILER powerpc64le-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc64le-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/powerpc64le-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc64le-static -L /usr/powerpc64le-linux-gnu)
# zlib for this target, as scripts/install-deps.sh prepares it (cmake/zlib.cmake).
get_filename_component(QUARVEL_ZLIB_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../build-deps/zlib/powerpc64le-linux-gnu" ABSOLUTE)
