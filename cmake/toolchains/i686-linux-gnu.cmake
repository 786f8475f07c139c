# Cross build for i686 Linux with Debian's cross compiler. The test programs run
# as real 32-bit processes on the x86-64 kernel, through the target's own
# dynamic loader and libraries: Debian 12's qemu-i386 user mode hangs as soon
# as a program starts a thread, and a real kernel also holds a 32-bit process
# to the 2 GiB file limit unless it asks for large files, which qemu-user does
# not.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/i686-linux-gnu/lib/ld-linux.so.2 --library-path /usr/i686-linux-gnu/lib)
# zlib for this target, as scripts/install-deps.sh prepares it (cmake/zlib.cmake).
get_filename_component(QUARVEL_ZLIB_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../build-deps/zlib/i686-linux-gnu" ABSOLUTE)
