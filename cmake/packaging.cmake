# The Debian package (cmake --build build --target package) of what packaging/ installs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindlemoors-end)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_CONTACT "BrindleMoors End maintainers <maintainers@brindlemoors-end.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Connects this computer to a private channel network")
set(CPACK_PACKAGE_DESCRIPTION [=[BrindleMoors End makes this computer an end of a private channel network:
it enrols with the network's Authorization Manager over HTTPS, keeps one
QUIC/WebTransport session to an edge relay and carries the packets that this
computer sends to its authorized peer ends.
The package holds the agent (brindlemoors-end), the daemon that keeps it
running as a systemd service (brindlemoors-end-daemon) and the utility
(brindlemoors-end-utility): registration, daemon control, updates, a local web
API and a bilingual (English/Japanese) desktop window.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Libraries through shlibdeps; the programs the product runs by name: pkexec (the window
# starts its server with it) and xdg-open (the manual). A Japanese font for the window's
# and the manual's Japanese text where the system has none.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, xdg-utils, systemd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
# The shipped programs carry no debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${BM_MAINTAINER_SCRIPTS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Absolute destinations (the unit file) are part of the package, not an error.
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)

add_test(NAME package_layout
  COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/package_layout_test.sh ${PROJECT_BINARY_DIR} ${BM_PACKAGED_PROGRAMS})
set_tests_properties(package_layout PROPERTIES RESOURCE_LOCK package TIMEOUT 600)

# The web UI's licence tables against what each built program links and is compiled with
# (the headers come from Ninja's deps log).
if(NOT APPLE AND CMAKE_GENERATOR MATCHES "Ninja")
  add_test(NAME licence_tables
    COMMAND ${BM_NODE} ${PROJECT_SOURCE_DIR}/tests/packaging/licence_tables_test.mjs
            ${PROJECT_SOURCE_DIR}/web-ui/licences/programs.json ${PROJECT_BINARY_DIR} ${CMAKE_MAKE_PROGRAM}
            collapseEnd=$<TARGET_FILE:brindlemoors-end>
            collapseDaemon=$<TARGET_FILE:brindlemoors-end-daemon>
            collapseUtility=$<TARGET_FILE:brindlemoors-end-utility>)
endif()
