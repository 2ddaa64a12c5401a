# GoogleTest: Debian's build for native targets, built from Debian's sources for MinGW targets.
if(CMAKE_CROSSCOMPILING)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  # The win32 thread model's libstdc++ has no std::mutex: GoogleTest's locks are its own Windows
  # ones, and its one use of std::mutex, Notification, comes from a header of ours.
  add_compile_definitions(GTEST_HAS_NOTIFICATION_=1)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-include${CMAKE_CURRENT_LIST_DIR}/../tests/gtest_notification.h>)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
