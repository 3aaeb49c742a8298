# Installs the manual page and the extras next to the program, and describes the Debian package
# that `cpack -G DEB` builds from the install tree.
include(GNUInstallDirs)

# Debian expects compressed manual pages; -n keeps the result the same from build to build.
find_program(KIV_GZIP gzip)
set(KIV_MANPAGE ${PROJECT_SOURCE_DIR}/docs/kiv-update.1)
if(KIV_GZIP)
    set(KIV_MANPAGE_COPY ${PROJECT_BINARY_DIR}/docs/kiv-update.1)
    add_custom_command(
        OUTPUT ${KIV_MANPAGE_COPY}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${KIV_MANPAGE} ${KIV_MANPAGE_COPY}
        COMMAND ${KIV_GZIP} -9 -n -f ${KIV_MANPAGE_COPY}
        DEPENDS ${KIV_MANPAGE}
        VERBATIM)
    add_custom_target(kiv-update-manpage ALL DEPENDS ${KIV_MANPAGE_COPY}.gz)
    install(FILES ${KIV_MANPAGE_COPY}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
    install(FILES ${KIV_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/kiv-update.service
              ${PROJECT_SOURCE_DIR}/contrib/systemd/kiv-update.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/systemd)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/make-mirror
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(KIV_PACKAGE_MAINTAINER "Veldane <packages@veldane.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv-update)
set(CPACK_PACKAGE_VENDOR Veldane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KIV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kivscan signature database updater")
set(CPACK_PACKAGE_DESCRIPTION
    "kiv-update checks for and installs updates of the signature database of\n\
the Kivscan file-type scanner. It downloads the published database archive,\n\
verifies its size and MD5 checksum, unpacks it safely into a staging folder\n\
and swaps it in place of the installed folder.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KIV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS python3)
# dpkg-shlibdeps derives exact library versions from the binary; without it, name them by hand.
find_program(KIV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KIV_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt5core5a (>= 5.14), libqt5network5 (>= 5.14), zlib1g")
endif()

include(CPack)
