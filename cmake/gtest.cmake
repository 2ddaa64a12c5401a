# GoogleTest: Debian's build for native targets, built from Debian's sources for MinGW targets.
if(CMAKE_CROSSCOMPILING)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # The win32 thread model's libstdc++ has no std::mutex: GoogleTest's locks are its own Windows
  # ones, and its one use of std::mutex, Notification, comes from a header of ours, for GoogleTest
  # and the suites that use it alone.
  foreach(library gtest gtest_main)
    target_compile_definitions(${library} PUBLIC GTEST_HAS_NOTIFICATION_=1)
    target_compile_options(${library} PUBLIC
      $<$<COMPILE_LANGUAGE:CXX>:-include${CMAKE_CURRENT_LIST_DIR}/../tests/gtest_notification.h>)
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
