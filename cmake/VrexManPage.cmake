# cmake -DSCDOC=<scdoc> -DSOURCE=<page.1.scd> -DPAGE=<page.1.gz> -DVERSION=<version> -P VrexManPage.cmake
#
# One man page: @VERSION@ in the scdoc source filled in, scdoc's roff compressed as Debian ships
# man pages (gzip -9n: no name or time stamp, so the same source gives the same bytes).
get_filename_component(name ${PAGE} NAME_WLE)
set(work ${PAGE}.work)
configure_file(${SOURCE} ${work}.scd @ONLY)
execute_process(COMMAND ${SCDOC} INPUT_FILE ${work}.scd OUTPUT_FILE ${work}.roff
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "scdoc could not build ${name} from ${SOURCE}")
endif()
execute_process(COMMAND gzip -9n -c INPUT_FILE ${work}.roff OUTPUT_FILE ${PAGE}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${name}")
endif()
file(REMOVE ${work}.scd ${work}.roff)
