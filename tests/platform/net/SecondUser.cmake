# Tests that need a second local user beside port 8001 run through
# netns-users-run: as the real root a network namespace alone, where every
# uid stays available (tests/netns-run's user namespace maps only uid 0).
# Without namespaces they share the port lock as the integration tests do.
include_guard(GLOBAL)

function(velmo_second_user_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(VELMO_HAVE_NETNS)
    # The test discovery reads the emulator when the target is made.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/platform/net/netns-users-run)
    velmo_test(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} LABELS second-user)
  else()
    velmo_test(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} LABELS integration second-user)
  endif()
endfunction()
