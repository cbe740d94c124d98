# Cross-builds the aarch64 Linux deliverables with Debian's g++-aarch64-linux-gnu; CTest runs the
# test programs under qemu-user with the cross sysroot (Debian's qemu-user):
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# On an aarch64 machine, build natively instead: no toolchain file is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(ORVELKAM_AARCH64_SYSROOT /usr/aarch64-linux-gnu CACHE PATH
    "The aarch64 libraries that qemu loads the test programs with")
set(CMAKE_FIND_ROOT_PATH ${ORVELKAM_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must not offer the build machine's x86-64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(ORVELKAM_QEMU_AARCH64 qemu-aarch64 NO_CMAKE_FIND_ROOT_PATH)
if(ORVELKAM_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVELKAM_QEMU_AARCH64} -L ${ORVELKAM_AARCH64_SYSROOT})
endif()
