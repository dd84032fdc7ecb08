# What `cmake --install <build> --prefix P` lays out (GNUInstallDirs names the folders):
#   P/lib/libvrexplatform.so*        the platform, which clients link
#   P/lib/vrexlog/libvrexlog.so      the component, a plugin off the linker's path: clients never
#                                    link it, they register it and reach it by its class id
#   P/include/vrex/                  the platform's headers
#   P/include/vrexlog/VrexLog.h      the contract header
#   P/bin/                           the programs for people (tools/), each with its man page
#   P/lib/cmake/VrexLog/             find_package(VrexLog): VrexLog::platform, VrexLog::contract
#   P/lib/pkgconfig/vrexlog.pc       pkg-config vrexlog
#   P/share/doc/vrexlog/             the README, the change log and the example clients
# Nothing of the build tree is installed: no generator, test or benchmark.
include(CMakePackageConfigHelpers)

set(VREX_COMPONENT_DIR ${CMAKE_INSTALL_LIBDIR}/vrexlog)
set(VREX_COMPONENT_FILE ${VREX_COMPONENT_DIR}/libvrexlog.so)
set(VREX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VrexLog)
set(VREX_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/vrexlog)
get_property(vrex_tools GLOBAL PROPERTY VREX_TOOLS)

# An installed program finds the platform through a search path relative to itself ($ORIGIN),
# so a prefix works wherever it is and wherever it moves; the build tree's paths are dropped at
# install. Where the libraries go into a folder that the system's linker searches anyway (a
# distribution's /usr), no search path is set: it could only shadow the system's choice.
set(vrex_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
if(NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST vrex_system_libdirs)
  file(RELATIVE_PATH vrex_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  file(RELATIVE_PATH vrex_plugin_to_lib
    ${CMAKE_INSTALL_PREFIX}/${VREX_COMPONENT_DIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  string(REGEX REPLACE "/$" "" vrex_plugin_to_lib "${vrex_plugin_to_lib}")
  set_target_properties(${vrex_tools} PROPERTIES INSTALL_RPATH "$ORIGIN/${vrex_bin_to_lib}")
  set_target_properties(vrexlog PROPERTIES INSTALL_RPATH "$ORIGIN/${vrex_plugin_to_lib}")
endif()

install(TARGETS vrexplatform vrexlog_contract EXPORT VrexLogTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY platform/include/vrex DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES contract/VrexLog.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vrexlog)
install(TARGETS vrexlog LIBRARY DESTINATION ${VREX_COMPONENT_DIR})
install(TARGETS ${vrex_tools} EXPORT VrexLogTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT VrexLogTargets NAMESPACE VrexLog:: DESTINATION ${VREX_CMAKE_DIR})
configure_package_config_file(cmake/VrexLogConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VrexLogConfig.cmake
  INSTALL_DESTINATION ${VREX_CMAKE_DIR}
  PATH_VARS VREX_COMPONENT_FILE)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VrexLogConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VrexLogConfig.cmake ${PROJECT_BINARY_DIR}/VrexLogConfigVersion.cmake
  DESTINATION ${VREX_CMAKE_DIR})

# The .pc file finds its prefix from where it lies (${pcfiledir}), so it is right for whatever
# prefix the install is given, and for a package's staging folder too.
file(RELATIVE_PATH VREX_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VREX_PC_TO_PREFIX "${VREX_PC_TO_PREFIX}")
configure_file(cmake/vrexlog.pc.in ${PROJECT_BINARY_DIR}/vrexlog.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vrexlog.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES README.md CHANGELOG.md DESTINATION ${VREX_DOC_DIR})
install(FILES examples/vrexlog_example.cpp DESTINATION ${VREX_DOC_DIR}/examples)
install(DIRECTORY examples/outside_client DESTINATION ${VREX_DOC_DIR}/examples)

# Man pages, written in scdoc (man/<program>.1.scd) and built into gzipped roff. Every program
# that is installed has one.
option(VREX_MAN_PAGES "Build and install the programs' man pages (needs scdoc)" ON)
if(VREX_MAN_PAGES)
  find_program(VREX_SCDOC scdoc REQUIRED)
  set(vrex_man_pages "")
  foreach(target ${vrex_tools})
    # A program may be built from a target of another name (vrexlog: the component has that one).
    get_target_property(tool ${target} OUTPUT_NAME)
    if(NOT tool)
      set(tool ${target})
    endif()
    set(source ${PROJECT_SOURCE_DIR}/man/${tool}.1.scd)
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${tool} is installed for people and needs its man page ${source}")
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${tool}.1.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -DSCDOC=${VREX_SCDOC} -DSOURCE=${source} -DPAGE=${page}
        -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/VrexManPage.cmake
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/VrexManPage.cmake
      COMMENT "Man page of ${tool}")
    list(APPEND vrex_man_pages ${page})
  endforeach()
  add_custom_target(vrex_man_pages ALL DEPENDS ${vrex_man_pages})
  install(FILES ${vrex_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
