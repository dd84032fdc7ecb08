# examples/outside_client, built as a project of its own that finds VrexLog only through
# CMAKE_PREFIX_PATH, then run against the installed component registered by the installed
# vrexregsvr into a private hive.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
vrex_fresh_work()
# The client's own compiler and flags: nothing of this build's environment.
unset(ENV{CXXFLAGS})
unset(ENV{LDFLAGS})
vrex_run(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/outside_client -B ${WORK}/build
  -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${PREFIX})
vrex_run(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build)
vrex_register_installed_component()
vrex_run(COMMAND ${WORK}/build/outside_client OUTPUT_VARIABLE out)
vrex_expect_client_record("${out}")
vrex_run(COMMAND ${PREFIX}/bin/vrexregsvr -s -u ${PREFIX}/lib/vrexlog/libvrexlog.so)
