# What `cmake --install` laid out: the SDK, the plugin off the linker path, the programs for
# people with their man pages, the CMake and pkg-config files, the documents; and nothing of the
# build's own programs, tests or fixtures.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(expected
  lib/libvrexplatform.so
  lib/libvrexplatform.so.1
  lib/libvrexplatform.so.1.0.0
  lib/vrexlog/libvrexlog.so
  include/vrex/base.h
  include/vrex/activation.h
  include/vrex/com_ptr.h
  include/vrex/registry.h
  include/vrexlog/VrexLog.h
  bin/vrexregsvr
  bin/vrex_resources
  bin/vrexreg
  bin/vrexlog
  lib/cmake/VrexLog/VrexLogConfig.cmake
  lib/cmake/VrexLog/VrexLogConfigVersion.cmake
  lib/cmake/VrexLog/VrexLogTargets.cmake
  lib/pkgconfig/vrexlog.pc
  share/doc/vrexlog/README.md
  share/doc/vrexlog/CHANGELOG.md
  share/doc/vrexlog/examples/vrexlog_example.cpp
  share/doc/vrexlog/examples/outside_client/CMakeLists.txt
  share/doc/vrexlog/examples/outside_client/outside_client.cpp)
foreach(f ${expected})
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The soname chain: the link for the linker, the soname for the loader, the real file.
file(READ_SYMLINK ${PREFIX}/lib/libvrexplatform.so link)
file(READ_SYMLINK ${PREFIX}/lib/libvrexplatform.so.1 soname)
if(NOT link STREQUAL "libvrexplatform.so.1" OR NOT soname STREQUAL "libvrexplatform.so.1.0.0"
   OR IS_SYMLINK ${PREFIX}/lib/libvrexplatform.so.1.0.0)
  message(FATAL_ERROR "libvrexplatform.so -> ${link} -> ${soname}: not the soname chain")
endif()

# The component is a plugin: nothing of it on the linker's path.
file(GLOB in_lib RELATIVE ${PREFIX}/lib ${PREFIX}/lib/*vrexlog*)
list(REMOVE_ITEM in_lib vrexlog)
if(in_lib)
  message(FATAL_ERROR "the component lies on the linker's path: ${in_lib}")
endif()

# Only programs for people, and each with its man page.
file(GLOB programs RELATIVE ${PREFIX}/bin ${PREFIX}/bin/*)
list(SORT programs)
if(NOT programs STREQUAL "vrex_resources;vrexlog;vrexreg;vrexregsvr")
  message(FATAL_ERROR "installed programs: ${programs}")
endif()
foreach(p ${programs})
  set(page ${PREFIX}/share/man/man1/${p}.1.gz)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${p} has no man page ${page}")
  endif()
  vrex_run(COMMAND gzip -dc ${page} OUTPUT_VARIABLE roff)
  vrex_expect_match("${roff}" "\n\\.TH \"${p}\" \"1\"" "the man page of ${p}")
  vrex_expect_match("${roff}" "VrexLog ${VERSION}" "the man page of ${p}")
endforeach()

# Nothing of the build's own: generators, tests, test servers, fixtures, benchmarks.
file(GLOB_RECURSE all RELATIVE ${PREFIX} ${PREFIX}/*)
foreach(f ${all})
  if(f MATCHES "vrexlog_typelib|_tests?$|test_|fixture|bench|fuzz|gtest|\\.a$")
    message(FATAL_ERROR "installed but the build's own: ${f}")
  endif()
endforeach()
