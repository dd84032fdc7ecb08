# One static library per layer of the component, vrexlog_<folder>, built from <folder>/*.cpp.
#
# Every header is included by its folder ("storage/log_store.h"). A layer does not see the
# source tree's top: it sees a folder of its own in the build tree holding one link, <folder>,
# to its sources, and the same folders of the layers it links. An include of a layer above it,
# or of one it does not declare, then fails to compile instead of slipping in.
#
#   vrex_layer(<folder> [USES <targets>...])
set(VREXLOG_LAYERS "" CACHE INTERNAL "the component's layer targets, bottom to top")

function(vrex_layer folder)
  cmake_parse_arguments(LAYER "" "" "USES" ${ARGN})
  set(target vrexlog_${folder})
  set(view ${PROJECT_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${view})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${view}/${folder} SYMBOLIC)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${view})
  target_link_libraries(${target} PUBLIC ${LAYER_USES})
  set(VREXLOG_LAYERS ${VREXLOG_LAYERS} ${target} CACHE INTERNAL "")
endfunction()
