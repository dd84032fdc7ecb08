# cpack -G DEB from the build folder, then the package as dpkg-deb shows it: its control fields,
# its maintainer scripts and its files. Leaves the package as ${DEB} for the install test.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
vrex_fresh_work()
file(REMOVE ${DEB})
vrex_run(COMMAND cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK})
file(GLOB debs ${WORK}/vrexlog_*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} packages: ${debs}")
endif()
vrex_run(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch)
string(STRIP "${arch}" arch)
if(NOT debs STREQUAL "${WORK}/vrexlog_${VERSION}_${arch}.deb")
  message(FATAL_ERROR "the package's file name is ${debs}")
endif()

foreach(field Package Version Architecture Maintainer Depends Section Description)
  vrex_run(COMMAND dpkg-deb -f ${debs} ${field} OUTPUT_VARIABLE value)
  string(STRIP "${value}" ${field})
endforeach()
if(NOT Package STREQUAL "vrexlog" OR NOT Version STREQUAL "${VERSION}"
   OR NOT Architecture STREQUAL "${arch}" OR Maintainer STREQUAL "" OR Section STREQUAL "")
  message(FATAL_ERROR "control fields: ${Package} ${Version} ${Architecture} '${Maintainer}' '${Section}'")
endif()
# Computed from the libraries: the C library and libffi, which the platform calls.
vrex_expect_match("${Depends}" "(^|, )libc6 \\(>= " "Depends")
vrex_expect_match("${Depends}" "(^|, )libffi[0-9]+ \\(>= " "Depends")
vrex_expect_match("${Depends}" "(^|, )libstdc\\+\\+6 \\(>= " "Depends")
if(Depends MATCHES "vrexlog")
  message(FATAL_ERROR "the package depends on itself: ${Depends}")
endif()

vrex_run(COMMAND dpkg-deb -I ${debs} OUTPUT_VARIABLE info)
foreach(script postinst prerm shlibs triggers)
  vrex_expect_match("${info}" " ${script} " "the package's control files")
endforeach()
file(MAKE_DIRECTORY ${WORK}/control)
vrex_run(COMMAND dpkg-deb -e ${debs} ${WORK}/control)
file(READ ${WORK}/control/shlibs shlibs)
vrex_expect_match("${shlibs}" "^libvrexplatform 1 vrexlog \\(>= ${VERSION}\\)" "shlibs")
file(READ ${WORK}/control/triggers triggers)
vrex_expect_match("${triggers}" "activate-noawait ldconfig" "triggers")

vrex_run(COMMAND dpkg-deb -c ${debs} OUTPUT_VARIABLE listing)
foreach(f
    ./usr/bin/vrexregsvr ./usr/bin/vrexreg ./usr/bin/vrex_resources ./usr/bin/vrexlog
    ./usr/lib/libvrexplatform.so.1.0.0 ./usr/lib/vrexlog/libvrexlog.so
    ./usr/include/vrex/base.h ./usr/include/vrexlog/VrexLog.h
    ./usr/lib/cmake/VrexLog/VrexLogConfig.cmake ./usr/lib/pkgconfig/vrexlog.pc
    ./usr/share/man/man1/vrexreg.1.gz ./usr/share/man/man1/vrexlog.1.gz
    ./usr/share/doc/vrexlog/README.md)
  vrex_expect_match("${listing}" " ${f}( |\n)" "the package's files")
endforeach()
vrex_expect_match("${listing}" " ./usr/lib/libvrexplatform.so.1 -> libvrexplatform.so.1.0.0\n"
  "the package's files")
# Owned by root, whoever built it; nothing of the build's own; no /usr/local.
string(STRIP "${listing}" lines)
string(REPLACE "\n" ";" lines "${lines}")
foreach(line ${lines})
  if(line MATCHES "vrexlog_typelib|_tests? |test_|fixture|/local/" OR NOT line MATCHES " root/root ")
    message(FATAL_ERROR "in the package: ${line}")
  endif()
endforeach()
file(COPY_FILE ${debs} ${DEB})
