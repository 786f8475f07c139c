# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once it has installed what goes into
# a package into its staging folder, before it makes the archive.
set(root "${CPACK_TEMPORARY_DIRECTORY}")
set(prefix "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")

if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_QUARVEL_DEB_HOST_ARCH)
  # For dpkg-shlibdeps, which CPack runs after this script in this same
  # process: the architecture whose libraries the program links, so that a
  # cross build's dependencies come from that architecture's C and C++
  # libraries, or from none, and never from this machine's.
  set(ENV{DEB_HOST_ARCH} "${CPACK_QUARVEL_DEB_HOST_ARCH}")
endif()

if(CPACK_GENERATOR STREQUAL "DEB")
  # Debian's own files in place of LICENSE: the copyright file carries the
  # licence, and lintian counts any further licence file as one too many.
  set(doc "${prefix}/${CPACK_QUARVEL_DOC_DIR}")
  file(REMOVE "${doc}/LICENSE")
  file(COPY "${CPACK_QUARVEL_DEBIAN_DIR}/copyright" "${CPACK_QUARVEL_DEBIAN_DIR}/changelog.Debian.gz"
       DESTINATION "${doc}")
  file(COPY "${CPACK_QUARVEL_DEBIAN_DIR}/lintian-overrides" DESTINATION "${prefix}/${CPACK_QUARVEL_DATA_DIR}/lintian/overrides")
  file(RENAME "${prefix}/${CPACK_QUARVEL_DATA_DIR}/lintian/overrides/lintian-overrides"
       "${prefix}/${CPACK_QUARVEL_DATA_DIR}/lintian/overrides/quarvel")
  # CPack's strip keeps the compiler's identification in .comment, which the
  # C start files bring in whatever we compile with; Debian's strip drops it.
  execute_process(COMMAND "${CPACK_QUARVEL_OBJCOPY}" --remove-section=.comment --remove-section=.note
                          "${prefix}/${CPACK_QUARVEL_BIN_DIR}/quarvel"
                  RESULT_VARIABLE result)
  if(result)
    message(FATAL_ERROR "objcopy could not remove .comment from ${prefix}/${CPACK_QUARVEL_BIN_DIR}/quarvel")
  endif()
endif()

# The same permissions whatever the umask of the build (folders and programs
# 0755, other files 0644), and every file and folder the time of the last
# commit, so that two builds of one commit make the same archive.
execute_process(COMMAND chmod -R u=rwX,go=rX "${root}" RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "could not set the permissions in ${root}")
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${root}/*")
  list(SORT entries)
  execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" "${root}" ${entries} RESULT_VARIABLE result)
  if(result)
    message(FATAL_ERROR "could not set the file times in ${root}")
  endif()
endif()
