# Where cmake --install puts the plug-ins: relative to the install prefix unless absolute.
#   Linux:   lib/clap and lib/vst3 (with --prefix /usr: /usr/lib/clap and /usr/lib/vst3)
#   Windows: CLAP and VST3 (with the prefix %COMMONPROGRAMFILES%: where hosts look)
# For one user: -DORVELKAM_CLAP_DIR=$HOME/.clap -DORVELKAM_VST3_DIR=$HOME/.vst3.
if(WIN32)
  set(_clap_dir CLAP)
  set(_vst3_dir VST3)
  set(_vst3_arch x86_64-win)
else()
  set(_clap_dir lib/clap)
  set(_vst3_dir lib/vst3)
  set(_vst3_arch x86_64-linux)
endif()
if(NOT WIN32 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_vst3_arch aarch64-linux)  # the folder VST3 hosts look in on ARM Linux
endif()
# The bundle folder of this build's binary: where the build and cmake --install put it. Builds
# for two architectures installed into one prefix make one bundle with both folders.
set(ORVELKAM_VST3_ARCH_DIR ${_vst3_arch})
# STRING, not PATH: a relative folder stays relative to the prefix.
set(ORVELKAM_CLAP_DIR "${_clap_dir}" CACHE STRING "Folder that cmake --install puts ORVELKAM.clap into")
set(ORVELKAM_VST3_DIR "${_vst3_dir}" CACHE STRING "Folder that cmake --install puts the ORVELKAM.vst3 bundle into")

