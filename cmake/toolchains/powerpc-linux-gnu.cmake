# Cross build for 32-bit PowerPC Linux (big-endian) with Debian's cross
# compiler; the test programs run under qemu-user with the cross target's
# libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/powerpc-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc-static -L /usr/powerpc-linux-gnu)
# zlib for this target, as scripts/install-deps.sh prepares it (cmake/zlib.cmake).
get_filename_component(QUARVEL_ZLIB_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../build-deps/zlib/powerpc-linux-gnu" ABSOLUTE)
