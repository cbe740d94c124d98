# GoogleTest for the machine the tests run on. Natively: the installed package. Cross
# builds (the Windows suite under Wine): compiled here from Debian's googletest sources,
# with this build's compiler and flags, so that the test programs link it statically.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
  return()
endif()

set(ORVELKAM_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources for cross builds (Debian: apt-get install googletest)")
if(NOT EXISTS "${ORVELKAM_GTEST_SOURCE_DIR}/googletest/CMakeLists.txt")
  message(FATAL_ERROR "No GoogleTest sources in ${ORVELKAM_GTEST_SOURCE_DIR}: "
                      "apt-get install googletest, or set ORVELKAM_GTEST_SOURCE_DIR")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF)
add_subdirectory(${ORVELKAM_GTEST_SOURCE_DIR}/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(_target gtest gtest_main)
  if(NOT TARGET GTest::${_target})
    add_library(GTest::${_target} ALIAS ${_target})
  endif()
endforeach()
