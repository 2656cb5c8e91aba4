# A platform stand-in, built as a shared library as the home platform's
# frameworks are: a program and every bundle it loads with dlopen share one
# copy of it, so they see one dispatch pool, one main run loop, one clock and
# one type registry. Bundles link these and carry none of them.
function(velmo_framework name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE velmo_warnings ${ARG_PRIVATE})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/frameworks)
endfunction()
