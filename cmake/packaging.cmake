# What `cmake --install` puts where, and the Debian package built from it with `cpack -G DEB`.
# Only the program, its manual page and the shell completions are installed: the library and the
# tests stay in the build tree.
include(GNUInstallDirs)

install(TARGETS zarvoctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/zarvoctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/completions/zarvoctl.bash
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME zarvoctl)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_zarvoctl
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions)
install(FILES ${PROJECT_SOURCE_DIR}/completions/zarvoctl.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)

set(CPACK_PACKAGE_NAME zarvoctl)
set(CPACK_PACKAGE_VENDOR "Zarvo")
set(CPACK_PACKAGE_CONTACT "Zarvo maintainers <maintainers@zarvo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line companion of the Zarvo MQTT broker")
set(CPACK_PACKAGE_DESCRIPTION "\
Publishes and subscribes against the hosted sandbox broker with a per-user\n\
credential profile, and checks, diagnoses and administers a self-hosted\n\
broker: configuration check, installation diagnostics, log tail, and the\n\
Windows service and firewall command lines.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps derives the C runtime from what the program links; the C++ runtime and the TOML
# reader are built in, and the MQTT client is the program's own. OpenSSL is loaded with dlopen
# for TLS, so no linker dependency names it. scripts/package.sh checks both.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3")
# The bash completion in /usr/share/bash-completion is loaded by that package.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
# The Debian layout: zsh completions in vendor-completions, the manual page compressed, and the
# changelog and copyright file from packaging/ under /usr/share/doc.
set(CPACK_ZARVO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_layout.cmake)
include(CPack)
