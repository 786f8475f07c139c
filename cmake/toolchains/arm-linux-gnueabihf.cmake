# Cross build for 32-bit ARM Linux (ARMv7, hard float) with Debian's cross
# compiler; the test programs run under qemu-user with the cross target's
# libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/arm-linux-gnueabihf)
# zlib for this target, as scripts/install-deps.sh prepares it (cmake/zlib.cmake).
get_filename_component(QUARVEL_ZLIB_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../build-deps/zlib/arm-linux-gnueabihf" ABSOLUTE)
