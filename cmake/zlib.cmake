# zlib, the one library the program uses beside the C and C++ runtimes (its
# inflate reads the image data of PNG files): the imported target
# quarvel::zlib, which quarvel_core links. Where it comes from:
#
#   this machine's build  the system's zlib (Debian's zlib1g-dev), found by
#                         CMake's FindZLIB, or its libz.a for a static program
#   a Linux cross build   the folder QUARVEL_ZLIB_ROOT, which the target's
#                         toolchain file names (build-deps/zlib/TARGET) and
#                         scripts/install-deps.sh fills from that
#                         architecture's Debian packages, or builds from
#                         Debian's zlib sources where Debian has none:
#                         include/zlib.h and zconf.h, lib/libz.a and, from
#                         the packages, lib/libz.so.1
#   Windows               libz.a of the toolchain's root (Debian's
#                         libz-mingw-w64-dev), by its full path: -lz would
#                         take the import library libz.dll.a beside it, and
#                         the exe would need zlib1.dll
#
# QUARVEL_ZLIB_LINKAGE says how it is linked: shared (libz.so.1, which the
# Debian and RPM packages then depend on) or static (libz.a, inside the
# program). auto is static for a static program, for Windows and for a cross
# build, shared otherwise: a cross build's programs run here under qemu-user
# with the toolchain's own libraries as their root, where no libz of that
# architecture is, so they carry zlib inside. scripts/package.sh asks for
# shared in the cross builds of the Debian and RPM packages, which depend on
# their architecture's zlib as the native ones do.
set(QUARVEL_ZLIB_LINKAGE auto CACHE STRING "How the programs link zlib: auto, shared or static")
set_property(CACHE QUARVEL_ZLIB_LINKAGE PROPERTY STRINGS auto shared static)
if(NOT QUARVEL_ZLIB_LINKAGE MATCHES "^(auto|shared|static)$")
  message(FATAL_ERROR "QUARVEL_ZLIB_LINKAGE is '${QUARVEL_ZLIB_LINKAGE}'; it must be auto, shared or static")
endif()
set(quarvel_zlib_linkage ${QUARVEL_ZLIB_LINKAGE})
if(quarvel_zlib_linkage STREQUAL "auto")
  if(QUARVEL_LINKAGE STREQUAL "static" OR WIN32 OR CMAKE_CROSSCOMPILING)
    set(quarvel_zlib_linkage static)
  else()
    set(quarvel_zlib_linkage shared)
  endif()
elseif(quarvel_zlib_linkage STREQUAL "shared" AND (QUARVEL_LINKAGE STREQUAL "static" OR WIN32))
  message(FATAL_ERROR "QUARVEL_ZLIB_LINKAGE=shared: this build's programs link nothing shared")
endif()

if(QUARVEL_ZLIB_ROOT)
  set(quarvel_zlib_include "${QUARVEL_ZLIB_ROOT}/include")
  if(quarvel_zlib_linkage STREQUAL "shared")
    set(quarvel_zlib_library "${QUARVEL_ZLIB_ROOT}/lib/libz.so.1")
  else()
    set(quarvel_zlib_library "${QUARVEL_ZLIB_ROOT}/lib/libz.a")
  endif()
  if(NOT EXISTS "${quarvel_zlib_include}/zlib.h" OR NOT EXISTS "${QUARVEL_ZLIB_ROOT}/lib/libz.a")
    message(FATAL_ERROR "no zlib for this target in ${QUARVEL_ZLIB_ROOT}: run scripts/install-deps.sh, which prepares it")
  endif()
  if(NOT EXISTS "${quarvel_zlib_library}")
    message(FATAL_ERROR "${QUARVEL_ZLIB_ROOT} has no shared zlib (it is built from source for this target): use QUARVEL_ZLIB_LINKAGE=static")
  endif()
  if(quarvel_zlib_linkage STREQUAL "shared")
    # No run path into that folder in the programs of the build tree: they
    # are built to be packaged, and the folder's name would make two builds
    # of one commit in different places differ.
    set(CMAKE_SKIP_BUILD_RPATH ON)
  endif()
elseif(quarvel_zlib_linkage STREQUAL "shared")
  find_package(ZLIB)
  if(NOT ZLIB_FOUND)
    message(FATAL_ERROR "no zlib: install its development files (Debian: apt-get install zlib1g-dev)")
  endif()
else()
  find_path(QUARVEL_ZLIB_INCLUDE_DIR zlib.h)
  find_library(QUARVEL_ZLIB_STATIC_LIBRARY NAMES libz.a)
  if(NOT QUARVEL_ZLIB_INCLUDE_DIR OR NOT QUARVEL_ZLIB_STATIC_LIBRARY)
    message(FATAL_ERROR "no static zlib (zlib.h and libz.a): install zlib's development files (Debian: zlib1g-dev, for the Windows cross build libz-mingw-w64-dev)")
  endif()
  set(quarvel_zlib_include "${QUARVEL_ZLIB_INCLUDE_DIR}")
  set(quarvel_zlib_library "${QUARVEL_ZLIB_STATIC_LIBRARY}")
endif()

if(quarvel_zlib_library)
  if(quarvel_zlib_linkage STREQUAL "shared")
    add_library(quarvel::zlib SHARED IMPORTED)
    set_target_properties(quarvel::zlib PROPERTIES IMPORTED_SONAME libz.so.1)
  else()
    add_library(quarvel::zlib STATIC IMPORTED)
  endif()
  set_target_properties(quarvel::zlib PROPERTIES
    IMPORTED_LOCATION "${quarvel_zlib_library}"
    INTERFACE_INCLUDE_DIRECTORIES "${quarvel_zlib_include}")
else()
  add_library(quarvel::zlib INTERFACE IMPORTED)
  target_link_libraries(quarvel::zlib INTERFACE ZLIB::ZLIB)
  set(quarvel_zlib_library "${ZLIB_LIBRARIES}")
endif()
message(STATUS "zlib: ${quarvel_zlib_library} (${quarvel_zlib_linkage})")
