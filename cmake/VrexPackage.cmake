# The Debian package `vrexlog`: `cpack -G DEB` in a build folder, or the workflow preset
# `package`. It holds what `cmake --install` lays out, under /usr; its maintainer scripts
# register the component in the machine's registry on install and unregister it on removal.
set(VREX_PACKAGE_MAINTAINER "VrexLog maintainers <vrexlog@localhost>"
  CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vrexlog)
set(CPACK_PACKAGE_VENDOR "Norvale SW")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "change-log component of the VREX dictionary suite")
set(CPACK_PACKAGE_DESCRIPTION
  "VrexLog keeps one log file of changes per dictionary and tells every client of each change.
It is an in-process automation server (libvrexlog.so, registered by this package) on the
platform library libvrexplatform.so. The package also holds the client SDK (headers, CMake
package, pkg-config file) and the programs vrexregsvr, vrexreg and vrex_resources.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VREX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies as dpkg-shlibdeps finds them in the libraries and programs, and a shlibs file
# that tells packages built against the platform library what to depend on.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# The maintainer scripts know the package's folders under /usr.
set(VREX_PACKAGE_BINDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
set(VREX_PACKAGE_LIBDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set(VREX_PACKAGE_COMPONENT ${CPACK_PACKAGING_INSTALL_PREFIX}/${VREX_COMPONENT_FILE})
foreach(script postinst prerm)
  configure_file(packaging/debian/${script} ${PROJECT_BINARY_DIR}/packaging/debian/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/debian/${script})
endforeach()
# Our own postinst takes the place of the one CPack writes to run ldconfig: dpkg's trigger
# runs it instead, after installing and after removing, as debhelper's packages do.
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
