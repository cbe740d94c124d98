# orvelkam_version_resource(TARGET FILE_NAME DESCRIPTION): the Windows VERSIONINFO resource of
# a deliverable (product ORVELKAM, company Tanvik, the project's version).
function(orvelkam_version_resource TARGET FILE_NAME DESCRIPTION)
  if(NOT WIN32)
    return()
  endif()
  set(ORVELKAM_RC_FILE_NAME "${FILE_NAME}")
  set(ORVELKAM_RC_DESCRIPTION "${DESCRIPTION}")
  set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${_rc} @ONLY)
  target_sources(${TARGET} PRIVATE ${_rc})
endfunction()
