# Tests that open port 8001 run each in a private network namespace so that
# they can run in parallel; where namespaces are not available they share a
# CTest resource lock instead.
execute_process(COMMAND unshare -rn true RESULT_VARIABLE VELMO_UNSHARE_RESULT OUTPUT_QUIET ERROR_QUIET)
if(VELMO_UNSHARE_RESULT EQUAL 0)
  set(VELMO_HAVE_NETNS ON)
else()
  set(VELMO_HAVE_NETNS OFF)
  message(STATUS "network namespaces unavailable: port-8001 tests run one at a time")
endif()

# One GoogleTest executable per unit of tests, registered with CTest.
# LABELS "integration" marks the tests that use port 8001.
function(velmo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest velmo_test_main velmo_warnings)
  set(props "")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if("integration" IN_LIST ARG_LABELS)
    if(VELMO_HAVE_NETNS)
      set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/netns-run)
    else()
      list(APPEND props RESOURCE_LOCK port8001)
    endif()
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 120 PROPERTIES ${props} TIMEOUT 300)
endfunction()
