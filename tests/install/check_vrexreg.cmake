# vrexreg against a private hive: set makes the key and keeps the rest of the hive, get reads
# it back and tells a missing value from a refused read, a damaged hive is left as it was.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
vrex_fresh_work()
set(hive ${WORK}/registry.reg)
set(ENV{VREX_REGISTRY} ${hive})
set(key "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvale SW\\VREX6\\Folders")

function(expect_exit code)
  execute_process(COMMAND ${VREXREG} ${ARGN} RESULT_VARIABLE result
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL code)
    message(FATAL_ERROR "vrexreg ${ARGN}: exit ${result}, expected ${code}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(WRITE ${hive} "REGEDIT4\n\n; kept\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"A\"=\"b\"\n")
expect_exit(2 get "${key}" CommonAppDataRoot)                 # no such key
expect_exit(0 set "${key}" CommonAppDataRoot "/srv/dicts \"a\\b\"")
expect_exit(0 get "HKLM\\software\\norvale sw\\vrex6\\folders" commonappdataroot)
if(NOT out STREQUAL "/srv/dicts \"a\\b\"\n")
  message(FATAL_ERROR "read back: ${out}")
endif()
expect_exit(2 get "${key}" Other)                             # key there, value not
expect_exit(0 get "HKLM\\SOFTWARE\\Other" A)
if(NOT out STREQUAL "b\n")
  message(FATAL_ERROR "the hive's other value reads: ${out}")
endif()
file(READ ${hive} text)
vrex_expect_match("${text}" "; kept\n\\[HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Other\\]" "the hive")

# Code page 1252 holds é, not the euro's neighbour Ā; refused rather than stored as '?'.
set(ENV{VREX_ACP} 1252)
expect_exit(0 set "${key}" Name "café")
expect_exit(0 get "${key}" Name)
if(NOT out STREQUAL "café\n")
  message(FATAL_ERROR "café read back as ${out}")
endif()
expect_exit(1 set "${key}" Name "Ā")
expect_exit(0 get "${key}" Name)
if(NOT out STREQUAL "café\n")
  message(FATAL_ERROR "a refused text changed the value: ${out}")
endif()
unset(ENV{VREX_ACP})

expect_exit(1 set "HKEY_NOWHERE\\x" a b)                      # no registry root
expect_exit(1 get "${key}")                                   # too few arguments

file(WRITE ${hive} "this is not a hive\n")
expect_exit(4 get "${key}" CommonAppDataRoot)
expect_exit(4 set "${key}" CommonAppDataRoot /x)
file(READ ${hive} text)
if(NOT text STREQUAL "this is not a hive\n")
  message(FATAL_ERROR "a damaged hive was rewritten:\n${text}")
endif()
