# Installs the manual page and the extras next to the program, and describes the Debian package
# that `cpack -G DEB` builds from the install tree.
# The Windows program has none of these: scripts/package-windows packs it into a zip.
if(WIN32)
    return()
endif()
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

# Debian wants the changelog compressed as well, and the copyright file next to it as it is.
set(KIV_CHANGELOG ${PROJECT_SOURCE_DIR}/contrib/debian/changelog)
if(KIV_GZIP)
    set(KIV_CHANGELOG_COPY ${PROJECT_BINARY_DIR}/contrib/debian/changelog)
    add_custom_command(
        OUTPUT ${KIV_CHANGELOG_COPY}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${KIV_CHANGELOG} ${KIV_CHANGELOG_COPY}
        COMMAND ${KIV_GZIP} -9 -n -f ${KIV_CHANGELOG_COPY}
        DEPENDS ${KIV_CHANGELOG}
        VERBATIM)
    add_custom_target(kiv-update-changelog ALL DEPENDS ${KIV_CHANGELOG_COPY}.gz)
    install(FILES ${KIV_CHANGELOG_COPY}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
    install(FILES ${KIV_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The README links to the developer documents beside it; they come along so that its links lead
# somewhere in the installed copy too.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CONTRIBUTING.md
              ${PROJECT_SOURCE_DIR}/contrib/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/architecture.md ${PROJECT_SOURCE_DIR}/docs/building.md
              ${PROJECT_SOURCE_DIR}/docs/testing.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/make-mirror
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The systemd units go where systemd looks for them below the prefix (/usr/lib/systemd/system and
# /usr/local/lib/systemd/system are both searched), the system user's definition next to them.
set(KIV_SYSTEMD_UNIT_DIR lib/systemd/system
    CACHE STRING "Folder for the systemd units, relative to the install prefix")
set(KIV_SYSUSERS_DIR lib/sysusers.d
    CACHE STRING "Folder for the sysusers.d file, relative to the install prefix")
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/kiv-update.timer
        DESTINATION ${KIV_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/kiv-update.sysusers
        DESTINATION ${KIV_SYSUSERS_DIR} RENAME kiv-update.conf)

# The service names the program by its installed path, which is known only when installing:
# `cmake --install --prefix` and cpack choose the prefix after configuration. The template is
# therefore configured by the install step, into the install tree. The program itself installs to
# bin below the prefix (src/CMakeLists.txt).
set(KIV_SERVICE_TEMPLATE ${PROJECT_SOURCE_DIR}/contrib/systemd/kiv-update.service.in)
install(CODE "
    set(KIV_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/bin/kiv-update\")
    set(unit_dir \"${KIV_SYSTEMD_UNIT_DIR}\")
    if(NOT IS_ABSOLUTE \"\${unit_dir}\")
        set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/\${unit_dir}\")
    endif()
    set(unit \"\$ENV{DESTDIR}\${unit_dir}/kiv-update.service\")
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${KIV_SERVICE_TEMPLATE}\" \"\${unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
")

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
# Installs with DESTDIR and the package's own prefix, which the install step writes into the
# service.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KIV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS python3)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/contrib/debian/postinst
                                       ${PROJECT_SOURCE_DIR}/contrib/debian/prerm
                                       ${PROJECT_SOURCE_DIR}/contrib/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps derives exact library versions from the binary; without it, name them by hand.
find_program(KIV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KIV_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt5core5a (>= 5.14), libqt5network5 (>= 5.14), zlib1g")
endif()

include(CPack)

# What an installation and the package deliver is checked on the normal build only: a sanitized
# program adds nothing to these checks.
if(KIV_BUILD_TESTS AND NOT KIV_SANITIZE)
    set(KIV_PACKAGING_CHECK ${PROJECT_SOURCE_DIR}/tests/packaging/check-packaging)
    add_test(NAME packaging-service
        COMMAND ${KIV_PACKAGING_CHECK} service ${PROJECT_BINARY_DIR} ${KIV_SYSTEMD_UNIT_DIR})
    add_test(NAME packaging-debian
        COMMAND ${KIV_PACKAGING_CHECK} package ${PROJECT_BINARY_DIR})
    set_tests_properties(packaging-service packaging-debian PROPERTIES
        SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
