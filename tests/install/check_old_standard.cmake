# A client compiled for an older C++ learns at the first include that the headers need C++20,
# instead of failing deep inside one of them.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
vrex_fresh_work()
file(WRITE ${WORK}/client.cpp "#include \"VrexLog.h\"\nint main() { return 0; }\n")
execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only -I${PREFIX}/include
    -I${PREFIX}/include/vrexlog ${WORK}/client.cpp
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "a C++17 client compiled")
endif()
string(REGEX MATCH "error:[^\n]*" first "${err}")
if(NOT first MATCHES "need C\\+\\+20")
  message(FATAL_ERROR "expected the first error to ask for C++20, got:\n${err}")
endif()
