# Runs inside cpack, after the install into the staging tree and before the package is made.
# Debian's zsh reads packaged completions from vendor-completions; site-functions is left to
# the local administrator there. Debian policy wants manual pages and the changelog compressed
# with gzip -9n (no name or time stamp, so the same source gives the same bytes) and a copyright
# file beside the changelog.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share")

if(NOT EXISTS "${staged}/zsh/site-functions/_zarvoctl")
  message(FATAL_ERROR "zsh completion not staged at ${staged}/zsh/site-functions")
endif()
file(RENAME "${staged}/zsh/site-functions" "${staged}/zsh/vendor-completions")

function(zarvo_gzip source target)
  execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed: ${status}")
  endif()
  file(CHMOD "${target}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

set(manual "${staged}/man/man1/${CPACK_PACKAGE_NAME}.1")
if(NOT EXISTS "${manual}")
  message(FATAL_ERROR "manual page not staged at ${manual}")
endif()
zarvo_gzip("${manual}" "${manual}.gz")
file(REMOVE "${manual}")

# A native package (the version has no Debian revision): the changelog is changelog.gz. Its
# newest entry has to be the version being packaged.
set(changelog "${CPACK_ZARVO_PACKAGING_DIR}/changelog")
file(STRINGS "${changelog}" top LIMIT_COUNT 1)
if(NOT top MATCHES "^${CPACK_PACKAGE_NAME} \\(([^)]+)\\) ")
  message(FATAL_ERROR "${changelog}: the first line is not a changelog entry: ${top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "${changelog}: the newest entry is ${CMAKE_MATCH_1}, the package is ${CPACK_PACKAGE_VERSION}")
endif()
set(doc "${staged}/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
zarvo_gzip("${changelog}" "${doc}/changelog.gz")
file(COPY_FILE "${CPACK_ZARVO_PACKAGING_DIR}/copyright" "${doc}/copyright")
file(CHMOD "${doc}/copyright" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
