# Every target of the project compiles warning-free; velmo_warnings carries the flags.
# Warnings fail the build in the presets and CI only: a packager's or user's
# plain build with another compiler release sees them and still builds.
option(VELMO_WARNINGS_AS_ERRORS "Treat compiler warnings as errors (on in every preset)" OFF)
add_library(velmo_warnings INTERFACE)
target_compile_options(velmo_warnings INTERFACE -Wall -Wextra)
if(VELMO_WARNINGS_AS_ERRORS)
  target_compile_options(velmo_warnings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC warns that Asio's atomic_thread_fence is invisible to ThreadSanitizer;
  # Asio's fences pair with atomics TSan does see.
  target_compile_options(velmo_warnings INTERFACE -Wno-tsan)
endif()
if(VELMO_THREAD_SAFETY AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(velmo_warnings INTERFACE -Wthread-safety)
endif()
