# The man page and the Debian package.
#
# The man page is written in scdoc (doc/ostrell.8.scd) and turned into roff
# at build time. `make deb` (or `cpack -G DEB` in a build tree) packages the
# executable, the two unit files pointing at /usr/bin/ostrell, the man page,
# the README, the copyright file, a changelog, the agent file as a conffile
# without a key, a logrotate file, the annotated examples and the maintainer
# scripts of packaging/ (restart a running agent after an upgrade, stop it on
# remove, clear what it made on purge). The version comes from the
# build record of the executable being packaged (`ostrell -v`), read when
# cpack runs, so the package can never claim another build's version.

include(GNUInstallDirs)

find_program(OSTRELL_SCDOC scdoc)
find_program(OSTRELL_GZIP gzip)
set(OSTRELL_MAN ${CMAKE_BINARY_DIR}/doc/ostrell.8.gz)
if(OSTRELL_SCDOC AND OSTRELL_GZIP)
  add_custom_command(OUTPUT ${OSTRELL_MAN}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2.tmp\" && \"$3\" -9n -c \"$2.tmp\" > \"$2\" && rm -f \"$2.tmp\""
            ${OSTRELL_SCDOC} ${CMAKE_SOURCE_DIR}/doc/ostrell.8.scd ${OSTRELL_MAN} ${OSTRELL_GZIP}
    DEPENDS ${CMAKE_SOURCE_DIR}/doc/ostrell.8.scd
    COMMENT "Generating the man page ostrell(8)"
    VERBATIM)
  add_custom_target(ostrell_man ALL DEPENDS ${OSTRELL_MAN})
  install(FILES ${OSTRELL_MAN} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
else()
  message(STATUS "scdoc or gzip not found: the man page is not built and `make deb` will fail (bash scripts/deps.sh)")
endif()

# The packaged units run the packaged executable. The self-install writes the
# originals, which name /usr/local/bin/ostrell and /etc/systemd/system.
foreach(unit ostrell ostrell-debug)
  set(in ${CMAKE_SOURCE_DIR}/data/_extras/${unit}.service)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${in})
  file(READ ${in} text)
  string(REGEX REPLACE "^(#[^\n]*\n)+" "" text "${text}")
  string(REPLACE "/usr/local/bin/ostrell" "/usr/bin/ostrell" text "${text}")
  file(WRITE ${CMAKE_BINARY_DIR}/pkg/${unit}.service
    "# Installed by the ostrell package. To change a setting, use\n"
    "# `systemctl edit ${unit}`; this file is replaced on upgrade.\n${text}")
  install(FILES ${CMAKE_BINARY_DIR}/pkg/${unit}.service DESTINATION lib/systemd/system)
endforeach()

# The agent file holds the key once the administrator adds it, so it is
# readable by root alone. It sets nothing the code has a default for, so an
# upgrade never needs to change it and dpkg never asks about it.
install(FILES packaging/ostrell.conf DESTINATION /etc/ostrell PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES packaging/logrotate DESTINATION /etc/logrotate.d RENAME ostrell)
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME ostrell)
# The same annotated tree the agent writes beside a missing agent file.
install(FILES data/testdata/ostrell.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES data/exampledata/README.txt data/testdata/checkconfig.json data/testdata/checkconfig.xml
              data/testdata/checkconfig.yaml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/checks)

install(TARGETS ostrell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Written by CPackProject.cmake when cpack runs, since it carries the version.
install(FILES ${CMAKE_BINARY_DIR}/pkg/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

# cpack must package what the build made, never build during packaging: the
# package test runs it in a tree whose executable other tests are running.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE OSTRELL_DEB_ARCH
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrell)
set(CPACK_PACKAGE_VENDOR "The Ostrell authors")
set(OSTRELL_DEB_MAINTAINER "Ostrell maintainers <ostrell@example.org>" CACHE STRING
  "Maintainer field and changelog signature of the Debian package")
set(CPACK_PACKAGE_CONTACT "${OSTRELL_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitoring agent pushing check results to NSCA-NG")
set(CPACK_PACKAGE_DESCRIPTION
  "Ostrell runs check programs in the style of Nagios plugins on a schedule of\n"
  "their own and pushes every result as a passive check result to an NSCA-NG\n"
  "server over TLS with a pre-shared key. Checks are small JSON, XML or YAML\n"
  "files. Installing the package neither enables nor starts the service.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${OSTRELL_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The maintainer scripts call deb-systemd-helper and deb-systemd-invoke.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/conffiles ${CMAKE_SOURCE_DIR}/packaging/preinst
  ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(OSTRELL_PKG_BINARY ${CMAKE_BINARY_DIR}/ostrell)
configure_file(${CMAKE_SOURCE_DIR}/cmake/CPackProject.cmake.in ${CMAKE_BINARY_DIR}/CPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProject.cmake)
include(CPack)
