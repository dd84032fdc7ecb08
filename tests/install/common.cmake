# Helpers of the install tests (cmake -P scripts).

# Runs a command; fails the test with its output unless it exits 0. OUTPUT_VARIABLE <var> keeps
# its standard output.
function(vrex_run)
  cmake_parse_arguments(R "" "OUTPUT_VARIABLE;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT R_WORKING_DIRECTORY)
    set(R_WORKING_DIRECTORY .)
  endif()
  execute_process(COMMAND ${R_COMMAND} WORKING_DIRECTORY ${R_WORKING_DIRECTORY}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " line "${R_COMMAND}")
    message(FATAL_ERROR "${line}\nexited with ${result}\n${out}${err}")
  endif()
  if(R_OUTPUT_VARIABLE)
    set(${R_OUTPUT_VARIABLE} "${out}" PARENT_SCOPE)
  endif()
endfunction()

function(vrex_expect_match text regex what)
  if(NOT "${text}" MATCHES "${regex}")
    message(FATAL_ERROR "${what}: expected to match '${regex}', got:\n${text}")
  endif()
endfunction()

# A fresh, empty working folder for the test.
function(vrex_fresh_work)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
endfunction()

# Registers the installed component into the private hive ${WORK}/registry.reg, with the log
# root ${WORK}/logs, using the installed programs.
function(vrex_register_installed_component)
  set(ENV{VREX_REGISTRY} ${WORK}/registry.reg)
  file(MAKE_DIRECTORY ${WORK}/logs)
  vrex_run(COMMAND ${PREFIX}/bin/vrexreg set "HKLM\\SOFTWARE\\Norvale SW\\VREX6\\Folders"
    CommonAppDataRoot ${WORK}/logs)
  vrex_run(COMMAND ${PREFIX}/bin/vrexregsvr -s ${PREFIX}/lib/vrexlog/libvrexlog.so)
endfunction()

# The client wrote its record, and the log lies under the private log root.
function(vrex_expect_client_record output)
  vrex_expect_match("${output}"
    "record [0-9]+ of \\{6B29FC40-CA47-1067-B31D-00DD010662DA\\}: outside changed \"Baum\""
    "the client's output")
  if(NOT EXISTS "${WORK}/logs/VrexLog/{6B29FC40-CA47-1067-B31D-00DD010662DA}.vdl")
    message(FATAL_ERROR "the client's log is not under the log root ${WORK}/logs")
  endif()
endfunction()
