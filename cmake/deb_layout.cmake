# Runs inside cpack, after the install into the staging tree and before the package is made.
# Debian's zsh reads packaged completions from vendor-completions; site-functions is left to
# the local administrator there.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/zsh")
  if(NOT EXISTS "${staged}/site-functions/_zarvoctl")
    message(FATAL_ERROR "zsh completion not staged at ${staged}/site-functions")
  endif()
  file(RENAME "${staged}/site-functions" "${staged}/vendor-completions")
endif()
