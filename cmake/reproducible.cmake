# Reproducible builds: the same sources give the same program, byte for byte,
# wherever and whenever they are built. Source and build folders are left out
# of what the compiler records (__FILE__, debug information), and the Windows
# linker writes no build time into the exe's header. The packages take their
# times from SOURCE_DATE_EPOCH (scripts/package.sh sets it from the last
# commit); see cmake/packaging.cmake.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

set(quarvel_released "$<OR:$<CONFIG:Release>,$<CONFIG:MinSizeRel>>")

check_cxx_compiler_flag(-ffile-prefix-map=a=b QUARVEL_HAS_FILE_PREFIX_MAP)
if(QUARVEL_HAS_FILE_PREFIX_MAP)
  # The build folder last: when it lies inside the sources, GCC applies the
  # last map that matches (Clang the longest).
  add_compile_options("$<${quarvel_released}:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>"
                      "$<${quarvel_released}:-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>")
endif()

if(WIN32)
  check_linker_flag(CXX -Wl,--no-insert-timestamp QUARVEL_LINKS_NO_TIMESTAMP)
  if(QUARVEL_LINKS_NO_TIMESTAMP)
    add_link_options(-Wl,--no-insert-timestamp)
  endif()
endif()
