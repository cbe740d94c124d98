# Finds the VST3 interfaces as C headers ("travesty", from Debian's dpf-source) and provides
# the target vst3_headers. Order: a folder the user names, then dpf-source.
set(ORVELKAM_VST3_INCLUDE_DIR "" CACHE PATH
    "Folder that holds travesty/base.h (your own copy of DPF's travesty headers)")

add_library(vst3_headers INTERFACE)

if(ORVELKAM_VST3_INCLUDE_DIR)
  if(NOT EXISTS "${ORVELKAM_VST3_INCLUDE_DIR}/travesty/base.h")
    message(FATAL_ERROR "ORVELKAM_VST3_INCLUDE_DIR=${ORVELKAM_VST3_INCLUDE_DIR} holds no travesty/base.h")
  endif()
  set(_vst3_dir "${ORVELKAM_VST3_INCLUDE_DIR}")
else()
  find_path(ORVELKAM_DPF_TRAVESTY_DIR travesty/base.h
            PATHS /usr/share/dpf/distrho/src NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ORVELKAM_DPF_TRAVESTY_DIR)
    message(FATAL_ERROR "No VST3 interface headers found. Install Debian's dpf-source "
                        "(apt-get install dpf-source) or set ORVELKAM_VST3_INCLUDE_DIR.")
  endif()
  set(_vst3_dir "${ORVELKAM_DPF_TRAVESTY_DIR}")
endif()
target_include_directories(vst3_headers SYSTEM INTERFACE "${_vst3_dir}")
message(STATUS "VST3 interface headers: ${_vst3_dir}/travesty")
