# The Debian package: `cmake --build build --target package` writes
# reachmeter_<version>_<arch>.deb into the build folder. It holds what
# `cmake --install` puts under the /usr prefix, plus the maintainer scripts and
# Debian's copyright and changelog files.

include(GNUInstallDirs)

set(REACHMETER_PACKAGE_MAINTAINER "reachmeter maintainers <maintainers@reachmeter.example>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")

set(_debian ${CMAKE_SOURCE_DIR}/packaging/debian)
set(_generated ${CMAKE_BINARY_DIR}/generated/debian)

# Honours SOURCE_DATE_EPOCH, so a reproducible build gets a fixed date.
string(TIMESTAMP REACHMETER_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${_debian}/changelog.in ${_generated}/changelog @ONLY)
add_custom_command(
  OUTPUT ${_generated}/changelog.gz
  COMMAND ${REACHMETER_GZIP} -9 -n -k -f changelog
  DEPENDS ${_generated}/changelog
  WORKING_DIRECTORY ${_generated}
  VERBATIM)
add_custom_target(rm_debian_changelog ALL DEPENDS ${_generated}/changelog.gz)
# A native package's changelog, and its copyright, both where Debian expects
# them; harmless beside a plain `cmake --install`.
install(FILES ${_generated}/changelog.gz ${_debian}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# dpkg keeps an edited configuration on upgrade and removal, and deletes it on purge.
file(WRITE ${_generated}/conffiles "${REACHMETER_CONFIG_PATH}\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME reachmeter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${REACHMETER_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install rules write the unit and the configuration by absolute path
# below $DESTDIR, so CPack stages through DESTDIR too.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time libraries by their package names, read off the binary by
# dpkg-shlibdeps (never the -dev packages the build needed).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "reachability and latency exporter for Prometheus
reachmeter probes network targets and publishes the results as Prometheus
metrics: ICMP ping series with loss and round trips, MTR hop-by-hop traces,
TCP port tests and HTTP GET checks. Probes run when Prometheus scrapes the
service, or all the time in the background.
.
The package installs a systemd unit that runs the service as an
unprivileged dynamic user, and an example configuration that probes
loopback only and listens on 127.0.0.1:9118.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_generated}/conffiles ${_debian}/postinst ${_debian}/prerm ${_debian}/postrm)
# Control files with the modes dpkg and lintian expect (0644 data, 0755 scripts).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
