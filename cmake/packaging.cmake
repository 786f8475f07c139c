# Installation and packages: the program, its manual page and its documents
# where GNUInstallDirs puts them, a Debian package on Linux and a zip from the
# Windows cross build (scripts/package.sh builds both). Only the program is
# installed: the static libraries and the test and fuzz programs are build
# artefacts, not part of the tool.
include(GNUInstallDirs)

set(QUARVEL_PACKAGE_MAINTAINER "The Quarvel developers <maintainers@quarvel.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

if(WIN32)
  # The zip is unpacked and used as one folder, so everything sits at its top.
  install(TARGETS quarvel RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
else()
  install(TARGETS quarvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # Debian policy wants manual pages compressed with gzip -9n (no name and no
  # time stamp, so the package is reproducible), and CPack does not do it;
  # man-db and mandoc read the compressed page everywhere else as well.
  find_program(QUARVEL_GZIP gzip)
  if(QUARVEL_GZIP)
    set(quarvel_manpage ${CMAKE_CURRENT_BINARY_DIR}/man/quarvel.1)
    add_custom_command(
      OUTPUT ${quarvel_manpage}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/docs/quarvel.1 ${quarvel_manpage}
      COMMAND ${QUARVEL_GZIP} -9nf ${quarvel_manpage}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/quarvel.1
      COMMENT "Compressing the manual page"
      VERBATIM)
    add_custom_target(quarvel_manpage ALL DEPENDS ${quarvel_manpage}.gz)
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

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARVEL_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Computed rather than written by hand, so that the dependencies follow the
  # C and C++ runtimes of whatever machine builds the package.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
