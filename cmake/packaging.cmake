# Installation and packages: the program, its manual page and its documents
# where GNUInstallDirs puts them, a Debian package on Linux and a zip from the
# Windows cross build (scripts/package.sh builds both). Only the program is
# installed: the static libraries and the test and fuzz programs are build
# artefacts, not part of the tool.
include(GNUInstallDirs)

set(QUARVEL_PACKAGE_MAINTAINER "The Quarvel developers <maintainers@quarvel.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

if(WIN32)
  # The zip is unpacked and used as one folder, so everything sits at its top.
  install(TARGETS quarvel RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
else()
  install(TARGETS quarvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The Debian package's own files, which cmake/package-staging.cmake puts
  # into it. The licence goes in as Debian's machine-readable copyright file
  # instead of LICENSE, made from LICENSE so that its text lives in one
  # place: the permission notice as the licence's text, indented one space,
  # empty lines as " .".
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE quarvel_licence)
  if(NOT quarvel_licence MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE: no \"Copyright (c)\" line followed by the licence terms")
  endif()
  set(QUARVEL_COPYRIGHT "${CMAKE_MATCH_1}")
  string(REPLACE "\n\n" "\n.\n" quarvel_terms "${CMAKE_MATCH_2}")
  string(REPLACE "\n" "\n " quarvel_terms "${quarvel_terms}")
  set(QUARVEL_LICENCE_TERMS " ${quarvel_terms}")
  configure_file(cmake/debian/copyright.in debian/copyright @ONLY)
  configure_file(cmake/debian/lintian-overrides debian/lintian-overrides COPYONLY)

  # Debian's changelog, with the one entry of this version; its date is
  # SOURCE_DATE_EPOCH when that is set (the last commit's time, see
  # scripts/package.sh), so that two builds of one commit agree.
  set(QUARVEL_DEBIAN_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
  string(TIMESTAMP QUARVEL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(cmake/debian/changelog.in debian/changelog @ONLY)

  # Debian policy wants manual pages and changelogs compressed with gzip -9n
  # (no name and no time stamp, so the package is reproducible), and CPack
  # does not do it; man-db and mandoc read the compressed page everywhere
  # else as well.
  find_program(QUARVEL_GZIP gzip)
  if(QUARVEL_GZIP)
    set(quarvel_manpage ${CMAKE_CURRENT_BINARY_DIR}/man/quarvel.1)
    set(quarvel_changelog ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian)
    add_custom_command(
      OUTPUT ${quarvel_manpage}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/docs/quarvel.1 ${quarvel_manpage}
      COMMAND ${QUARVEL_GZIP} -9nf ${quarvel_manpage}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/quarvel.1
      COMMENT "Compressing the manual page"
      VERBATIM)
    add_custom_command(
      OUTPUT ${quarvel_changelog}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog ${quarvel_changelog}
      COMMAND ${QUARVEL_GZIP} -9nf ${quarvel_changelog}
      DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
      COMMENT "Compressing the Debian changelog"
      VERBATIM)
    add_custom_target(quarvel_manpage ALL DEPENDS ${quarvel_manpage}.gz ${quarvel_changelog}.gz)
    install(FILES ${quarvel_manpage}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES docs/quarvel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

set(CPACK_PACKAGE_NAME quarvel)
set(CPACK_PACKAGE_VENDOR "the Quarvel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "draw columns of numbers as a wide grayscale TGA graph")
set(CPACK_PACKAGE_DESCRIPTION
    "Quarvel turns one or two text files of decimal values into a graph image
with one pixel column per value, nothing averaged or skipped: an 8-bit
grayscale run-length TGA file of up to 65535 x 65535 pixels. It can also
store the exact values in the picture and read them back out.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

# What both packages need between CPack's installation into its staging
# folder and the archive (CMake 3.19 and later): fixed file times, and the
# Debian package's own files. The CPACK_QUARVEL_* values reach the script
# through CPack's configuration.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package-staging.cmake)
set(CPACK_QUARVEL_DEBIAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)
set(CPACK_QUARVEL_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_QUARVEL_DATA_DIR ${CMAKE_INSTALL_DATADIR})
set(CPACK_QUARVEL_BIN_DIR ${CMAKE_INSTALL_BINDIR})
set(CPACK_QUARVEL_OBJCOPY ${CMAKE_OBJCOPY})
if(CMAKE_VERSION VERSION_LESS 3.19)
  message(WARNING "CMake ${CMAKE_VERSION} runs no CPACK_PRE_BUILD_SCRIPTS: the packages will not be reproducible, and the Debian package lacks its copyright and changelog")
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARVEL_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Computed rather than written by hand, so that the dependencies follow the
  # C and C++ runtimes of whatever machine builds the package.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
