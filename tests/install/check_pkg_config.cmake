# The one-file client compiled with nothing but `pkg-config --cflags --libs vrexlog` from the
# prefix, and run.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
vrex_fresh_work()
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} ${PREFIX}/lib/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
vrex_run(COMMAND ${PKG_CONFIG} --modversion vrexlog OUTPUT_VARIABLE version)
if(NOT version STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "pkg-config says version ${version}")
endif()
vrex_run(COMMAND ${PKG_CONFIG} --cflags --libs vrexlog OUTPUT_VARIABLE flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
vrex_run(COMMAND ${CXX} ${SOURCE_DIR}/examples/outside_client/outside_client.cpp ${flags}
  -o ${WORK}/outside_client)
vrex_register_installed_component()
set(ENV{LD_LIBRARY_PATH} ${PREFIX}/lib)
vrex_run(COMMAND ${WORK}/outside_client OUTPUT_VARIABLE out)
vrex_expect_client_record("${out}")
