# Installation layout and the Debian package (cmake --build build --target package).
# The programs and the user manual share one directory, because each program looks for
# the others and for the manual beside its own executable.
include(GNUInstallDirs)
set(BM_PROGRAM_DIR "lib/brindlemoors-end")
set(BM_PACKAGED_PROGRAMS "")
foreach(program brindlemoors-end brindlemoors-end-daemon brindlemoors-end-utility)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${BM_PROGRAM_DIR})
    list(APPEND BM_PACKAGED_PROGRAMS ${program})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/docs/user_manual.html DESTINATION ${BM_PROGRAM_DIR})
# The daemon's job definition goes where the utility's service manager looks for it.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/brindlemoors-end.service DESTINATION /etc/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindlemoors-end)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "BrindleMoors End maintainers <maintainers@brindlemoors-end.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Connects this computer to a private channel network")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Absolute destinations (the unit file) are part of the package, not an error.
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)

add_test(NAME package_layout
  COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/package_layout_test.sh ${PROJECT_BINARY_DIR} ${BM_PACKAGED_PROGRAMS})
set_tests_properties(package_layout PROPERTIES RESOURCE_LOCK package TIMEOUT 600)
