# How the programs are linked to the C and C++ runtimes.
#
#   shared  the system's C and C++ libraries, as a distribution wants them
#           (the Debian and RPM packages, and every build by default)
#   static  nothing shared at all: the Linux tarballs, which must run on any
#           Linux kernel, with any C library or none installed
#
# A static program is position independent only where the C library can
# relocate itself at start (glibc's static-pie, which needs its rcrt1.o);
# on the other targets it is linked at a fixed address.
# cmake/hardening.cmake reads QUARVEL_STATIC_PIE to know which it got.
set(QUARVEL_LINKAGE shared CACHE STRING "How the programs link the C and C++ runtimes: shared or static")
set_property(CACHE QUARVEL_LINKAGE PROPERTY STRINGS shared static)

set(QUARVEL_STATIC_PIE OFF)
if(QUARVEL_LINKAGE STREQUAL "static")
  if(WIN32)
    message(FATAL_ERROR "QUARVEL_LINKAGE=static is for Linux; the Windows build is always linked statically")
  endif()
  include(CheckLinkerFlag)
  check_linker_flag(CXX -static-pie QUARVEL_LINKS_STATIC_PIE)
  if(QUARVEL_LINKS_STATIC_PIE)
    set(QUARVEL_STATIC_PIE ON)
    add_link_options(-static-pie)
  else()
    add_link_options(-static)
  endif()
elseif(NOT QUARVEL_LINKAGE STREQUAL "shared")
  message(FATAL_ERROR "QUARVEL_LINKAGE is '${QUARVEL_LINKAGE}'; it must be shared or static")
endif()
