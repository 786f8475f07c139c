# Cross build for aarch64 Linux with Debian's cross compiler; the test programs run
# under qemu-user with the cross target's libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
# zlib for this target, as scripts/install-deps.sh prepares it (cmake/zlib.cmake).
get_filename_component(QUARVEL_ZLIB_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../build-deps/zlib/aarch64-linux-gnu" ABSOLUTE)
