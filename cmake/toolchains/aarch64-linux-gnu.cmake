# Cross build for ARM64 (aarch64) boards with Debian's cross toolchain
# (package g++-aarch64-linux-gnu) against an arm64 root of Debian packages,
# made by scripts/cross-build.
#
#   cmake -S . -B build-arm64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#     -DKORVEL_SYSROOT=/path/to/arm64-root
#
# KORVEL_SYSROOT (or the environment variable of that name) names the root.
# Tests run through qemu-user (qemu-aarch64-static) with the root as its
# library path; CTest and gtest_discover_tests call it as the emulator.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT KORVEL_SYSROOT AND DEFINED ENV{KORVEL_SYSROOT})
  set(KORVEL_SYSROOT "$ENV{KORVEL_SYSROOT}")
endif()
if(NOT KORVEL_SYSROOT OR NOT EXISTS "${KORVEL_SYSROOT}/usr/include")
  message(FATAL_ERROR "aarch64 toolchain: KORVEL_SYSROOT must name an arm64 root "
                      "(scripts/cross-build makes one); got '${KORVEL_SYSROOT}'")
endif()
# try_compile projects read this file again and need the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVEL_SYSROOT)
set(KORVEL_SYSROOT "${KORVEL_SYSROOT}" CACHE PATH "arm64 root used as the sysroot")

set(CMAKE_SYSROOT "${KORVEL_SYSROOT}")
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and CMake packages only from the root; programs from the host.
set(CMAKE_FIND_ROOT_PATH "${KORVEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the root's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_LIBDIR}
    "${KORVEL_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${KORVEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KORVEL_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

find_program(KORVEL_QEMU_AARCH64 qemu-aarch64-static)
if(KORVEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KORVEL_QEMU_AARCH64};-L;${KORVEL_SYSROOT}")
endif()

# The Debian package of this build is for arm64; its library dependencies
# come from the root's package database (see cmake/Packaging.cmake).
set(KORVEL_DEBIAN_ARCHITECTURE arm64)
