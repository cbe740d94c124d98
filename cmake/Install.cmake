# cmake --install: the plug-ins into the folders hosts search (cmake/InstallDirs.cmake), the
# orvelkam command into bin/ (Linux only: it is not built for Windows). With --strip the
# installed files lose their symbols and debug information, as in the release archives.
install(TARGETS orvelkam_clap LIBRARY DESTINATION ${ORVELKAM_CLAP_DIR} COMPONENT plugins)
install(TARGETS orvelkam_vst3
        LIBRARY DESTINATION ${ORVELKAM_VST3_DIR}/ORVELKAM.vst3/Contents/${_vst3_arch}
        COMPONENT plugins)
if(TARGET orvelkam AND NOT WIN32)
  install(TARGETS orvelkam RUNTIME DESTINATION bin COMPONENT command)
endif()

# For one user, without root (Linux): cmake --install BUILD --prefix ~ --component user puts
# the plug-ins into ~/.clap and ~/.vst3, where hosts look, and the command into ~/.local/bin.
if(NOT WIN32)
  install(TARGETS orvelkam_clap LIBRARY DESTINATION .clap COMPONENT user EXCLUDE_FROM_ALL)
  install(TARGETS orvelkam_vst3 LIBRARY DESTINATION .vst3/ORVELKAM.vst3/Contents/${_vst3_arch}
          COMPONENT user EXCLUDE_FROM_ALL)
  if(TARGET orvelkam)
    install(TARGETS orvelkam RUNTIME DESTINATION .local/bin COMPONENT user EXCLUDE_FROM_ALL)
  endif()
endif()

# The release archive's own layout (component "archive", not part of a plain install):
# the plug-ins side by side at the top, ready to be copied into the host folders.
install(TARGETS orvelkam_clap LIBRARY DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
install(TARGETS orvelkam_vst3 LIBRARY DESTINATION ORVELKAM.vst3/Contents/${_vst3_arch}
        COMPONENT archive EXCLUDE_FROM_ALL)
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/INSTALL-windows.txt DESTINATION . RENAME INSTALL.txt
          COMPONENT archive EXCLUDE_FROM_ALL)
  set(_system windows)
else()
  # A user's README: the developers' one speaks of paths the archive does not have.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-linux.md DESTINATION . RENAME README.md
          COMPONENT archive EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/orvelkam-packages.txt
          DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
  if(TARGET orvelkam)
    install(TARGETS orvelkam RUNTIME DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
  endif()
  set(_system linux)
endif()

# cpack: ORVELKAM-<version>-linux-x86_64.tar.gz (linux-aarch64 from an aarch64 build), or
# ORVELKAM-<version>-windows-x86_64.zip from the Windows build.
set(CPACK_PACKAGE_NAME ORVELKAM)
set(CPACK_PACKAGE_VENDOR Tanvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(_archive_arch x86_64)
if(_vst3_arch STREQUAL "aarch64-linux")
  set(_archive_arch aarch64)
endif()
set(CPACK_PACKAGE_FILE_NAME "ORVELKAM-${PROJECT_VERSION}-${_system}-${_archive_arch}")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};ORVELKAM;archive;/")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES TRUE)  # a user gets no debug information
include(CPack)
