# cmake -DBUILD=... -DPREFIX=... [-DEXPECT=file|file...] -P install_into_prefix.cmake
# A fresh cmake --install of BUILD into PREFIX; every EXPECT path (below PREFIX) must be there.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
string(REPLACE "|" ";" EXPECT "${EXPECT}")
foreach(path IN LISTS EXPECT)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
  message(STATUS "installed: ${path}")
endforeach()
