# Installation and packages: the program, its manual page and its documents.
# Only the program is installed: the static libraries and the test and fuzz
# programs are build artefacts, not part of the tool. QUARVEL_PACKAGE picks
# the package a build makes, and with it where `cmake --install` puts things
# (scripts/package.sh makes one build per package and processor):
#
#   DEB  a Debian package, files where GNUInstallDirs puts them (the default
#        on Linux, and the layout of a plain `cmake --install`)
#   RPM  an RPM package: the same, but the licence in /usr/share/licenses
#   TGZ  a tarball to unpack anywhere: everything at its top
#   ZIP  the same as a zip (the Windows build, and its default)
#   NONE no package, `cmake --install` only, in GNUInstallDirs' layout (the
#        default on other systems, macOS among them)
include(GNUInstallDirs)

if(WIN32)
  set(quarvel_default_package ZIP)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(quarvel_default_package DEB)
else()
  set(quarvel_default_package NONE)
endif()
set(QUARVEL_PACKAGE ${quarvel_default_package} CACHE STRING "The package this build makes: DEB, RPM, TGZ, ZIP or NONE")
set_property(CACHE QUARVEL_PACKAGE PROPERTY STRINGS DEB RPM TGZ ZIP NONE)
if(NOT QUARVEL_PACKAGE MATCHES "^(DEB|RPM|TGZ|ZIP|NONE)$")
  message(FATAL_ERROR "QUARVEL_PACKAGE is '${QUARVEL_PACKAGE}'; it must be DEB, RPM, TGZ, ZIP or NONE")
endif()
if(QUARVEL_PACKAGE MATCHES "^(DEB|RPM|TGZ)$" AND NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  message(FATAL_ERROR "QUARVEL_PACKAGE=${QUARVEL_PACKAGE} makes a Linux package; this build is for ${CMAKE_SYSTEM_NAME}")
endif()
if(WIN32 AND NOT QUARVEL_PACKAGE STREQUAL "ZIP")
  message(FATAL_ERROR "the Windows build makes only the zip (QUARVEL_PACKAGE=ZIP)")
endif()

set(QUARVEL_PACKAGE_MAINTAINER "The Quarvel developers <maintainers@quarvel.invalid>"
    CACHE STRING "Maintainer field of the Debian and RPM packages")

set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

# The processor the Linux packages are for, named as each package system
# names it, taken from the compiler's own target rather than from the
# machine that builds: a cross build makes packages for its target.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE QUARVEL_TARGET_TRIPLET OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE result)
  if(NOT result AND QUARVEL_TARGET_TRIPLET MATCHES "^([^-]+)-")
    set(quarvel_cpu ${CMAKE_MATCH_1})
  else()
    # A compiler that does not say: what CMake was told of the processor.
    set(QUARVEL_TARGET_TRIPLET "")
    set(quarvel_cpu ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  # The tarballs carry the names `uname -m` prints (ppc64le, not the GNU
  # powerpc64le), but for 32-bit ARM, where it prints the core (armv7l) and
  # not whether floats go in registers (hard float, which the program needs).
  set(QUARVEL_TARBALL_CPU ${quarvel_cpu})
  set(QUARVEL_RPM_ARCH ${quarvel_cpu})
  if(QUARVEL_TARGET_TRIPLET MATCHES "^arm.*-gnueabihf$")
    set(QUARVEL_TARBALL_CPU armhf)
    set(QUARVEL_RPM_ARCH armv7hl)
  elseif(quarvel_cpu MATCHES "^i[3-6]86$")
    set(QUARVEL_TARBALL_CPU i686)
    set(QUARVEL_RPM_ARCH i686)
  elseif(quarvel_cpu STREQUAL "powerpc64le")
    set(QUARVEL_TARBALL_CPU ppc64le)
    set(QUARVEL_RPM_ARCH ppc64le)
  endif()
  if(QUARVEL_PACKAGE STREQUAL "DEB")
    find_program(QUARVEL_DPKG_ARCHITECTURE dpkg-architecture)
    if(QUARVEL_DPKG_ARCHITECTURE AND QUARVEL_TARGET_TRIPLET)
      execute_process(COMMAND ${QUARVEL_DPKG_ARCHITECTURE} -t ${QUARVEL_TARGET_TRIPLET} -qDEB_HOST_ARCH
                      OUTPUT_VARIABLE QUARVEL_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET RESULT_VARIABLE result)
      if(result OR QUARVEL_DEB_ARCH STREQUAL "")
        # A native build can leave it to CPack (dpkg --print-architecture);
        # a cross build's package would then name the wrong one.
        if(CMAKE_CROSSCOMPILING)
          message(FATAL_ERROR "dpkg-architecture knows no Debian architecture for ${QUARVEL_TARGET_TRIPLET}")
        endif()
        set(QUARVEL_DEB_ARCH "")
      endif()
    endif()
  endif()
endif()

if(QUARVEL_PACKAGE MATCHES "^(ZIP|TGZ)$")
  # The archive is unpacked and used as one folder, so everything sits at its
  # top; the tarball's page is left uncompressed for `man ./quarvel.1`.
  install(TARGETS quarvel RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  if(QUARVEL_PACKAGE STREQUAL "TGZ")
    install(FILES docs/quarvel.1 DESTINATION .)
  endif()
else()
  install(TARGETS quarvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(QUARVEL_PACKAGE STREQUAL "RPM")
    # Fedora, RHEL and openSUSE keep licences apart from the documents.
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/${PROJECT_NAME})
  else()
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endif()

if(NOT WIN32)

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
    if(NOT QUARVEL_PACKAGE STREQUAL "TGZ")
      install(FILES ${quarvel_manpage}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
  elseif(NOT QUARVEL_PACKAGE STREQUAL "TGZ")
    install(FILES docs/quarvel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()

  # The RPM changelog's one entry, dated like the Debian one.
  string(TIMESTAMP QUARVEL_RPM_CHANGELOG_DATE "%a %b %d %Y" UTC)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/rpm/changelog
       "* ${QUARVEL_RPM_CHANGELOG_DATE} ${QUARVEL_PACKAGE_MAINTAINER} - ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}\n"
       "- Quarvel ${PROJECT_VERSION}, packaged from its own sources.\n")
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

if(NOT QUARVEL_PACKAGE STREQUAL "NONE")
  set(CPACK_GENERATOR ${QUARVEL_PACKAGE})
endif()
if(QUARVEL_PACKAGE STREQUAL "TGZ")
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${QUARVEL_TARBALL_CPU}-linux)
elseif(QUARVEL_PACKAGE STREQUAL "RPM")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_RELEASE ${CPACK_DEBIAN_PACKAGE_RELEASE})
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${QUARVEL_RPM_ARCH})
  set(CPACK_RPM_PACKAGE_LICENSE MIT)
  set(CPACK_RPM_PACKAGE_GROUP "Applications/Multimedia")
  # RPM's summaries start with a capital, Debian's short descriptions not.
  set(CPACK_RPM_PACKAGE_SUMMARY "Draw columns of numbers as a wide grayscale TGA graph")
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_CURRENT_BINARY_DIR}/rpm/changelog)
  # The documents marked as such, so that `rpm -qd` and `rpm -qL` list them
  # and an installation with --excludedocs leaves them out.
  set(CPACK_RPM_USER_FILELIST
      "%doc /usr/${CMAKE_INSTALL_DOCDIR}/README.md"
      "%license /usr/${CMAKE_INSTALL_DATADIR}/licenses/${PROJECT_NAME}/LICENSE")
  # Folders that belong to the system (its filesystem package), not to us.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
      /usr/${CMAKE_INSTALL_MANDIR} /usr/${CMAKE_INSTALL_MANDIR}/man1 /usr/${CMAKE_INSTALL_DATADIR}/licenses)
  # The same bytes from every build of one commit: the build time and every
  # file time are SOURCE_DATE_EPOCH, the build host has a fixed name, and
  # the payload is compressed in one thread. No /usr/lib/.build-id links:
  # the program is stripped, and there is no debuginfo package for them to
  # lead to.
  set(CPACK_RPM_SPEC_MORE_DEFINE
      "%define packager ${QUARVEL_PACKAGE_MAINTAINER}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _binary_payload w9.xzdio
%define _build_id_links none")
elseif(QUARVEL_PACKAGE STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  if(QUARVEL_DEB_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUARVEL_DEB_ARCH})
  endif()
  # dpkg-shlibdeps, run by CPack, is told the package's architecture (see
  # cmake/package-staging.cmake): for a cross build it then looks for that
  # architecture's libraries, where Debian's multiarch would install them,
  # and fails when they are not there rather than take this machine's.
  # scripts/package.sh gives it those libraries without installing them,
  # and hands CPack the result (CPACK_DEBIAN_PACKAGE_DEPENDS).
  set(CPACK_QUARVEL_DEB_HOST_ARCH ${QUARVEL_DEB_ARCH})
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
