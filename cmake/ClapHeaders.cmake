# Finds the CLAP API headers (header-only) and provides the target clap_headers.
# Order: a folder the user names, an installed official CLAP package, Debian's dpf-source.
set(ORVELKAM_CLAP_INCLUDE_DIR "" CACHE PATH
    "Folder that holds clap/entry.h (your own copy of the official CLAP headers)")

add_library(clap_headers INTERFACE)

if(ORVELKAM_CLAP_INCLUDE_DIR)
  if(NOT EXISTS "${ORVELKAM_CLAP_INCLUDE_DIR}/clap/entry.h")
    message(FATAL_ERROR "ORVELKAM_CLAP_INCLUDE_DIR=${ORVELKAM_CLAP_INCLUDE_DIR} holds no clap/entry.h")
  endif()
  target_include_directories(clap_headers SYSTEM INTERFACE "${ORVELKAM_CLAP_INCLUDE_DIR}")
  set(_clap_from "${ORVELKAM_CLAP_INCLUDE_DIR}")
else()
  find_package(clap CONFIG QUIET)
  if(TARGET clap)
    target_link_libraries(clap_headers INTERFACE clap)
    set(_clap_from "the installed CLAP package")
  else()
    find_path(ORVELKAM_DPF_CLAP_DIR clap/entry.h
              PATHS /usr/share/dpf/distrho/src NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT ORVELKAM_DPF_CLAP_DIR)
      message(FATAL_ERROR "No CLAP headers found. Install Debian's dpf-source "
                          "(apt-get install dpf-source) or set ORVELKAM_CLAP_INCLUDE_DIR.")
    endif()
    target_include_directories(clap_headers SYSTEM INTERFACE "${ORVELKAM_DPF_CLAP_DIR}")
    set(_clap_from "${ORVELKAM_DPF_CLAP_DIR} (dpf-source)")
  endif()
endif()
message(STATUS "CLAP headers: ${_clap_from}")
