# Cross-building for arm64 on an amd64 Debian 12 with Debian's aarch64 toolchain
# (crossbuild-essential-arm64) and the arm64 builds of the -dev packages installed beside
# the amd64 ones (multiarch: /usr/lib/aarch64-linux-gnu). Executables run under qemu-user,
# also for CTest and for the discovery of GoogleTest cases.
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
#
# ORVIX_ARM64_EXTRA (optional): a folder with arm64 -dev packages unpacked into it, for the
# ones that cannot be installed beside their amd64 build (libyaml-cpp-dev); see
# scripts/test-arm64.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and packages: the arm64 ones only; programs: the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
if(ORVIX_ARM64_EXTRA)
  list(APPEND CMAKE_PREFIX_PATH "${ORVIX_ARM64_EXTRA}/usr")
  set(ENV{PKG_CONFIG_LIBDIR}
      "${ORVIX_ARM64_EXTRA}/usr/lib/aarch64-linux-gnu/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
endif()

# qemu-user with the multiarch libraries: the arm64 loader and libraries are installed
# beside the amd64 ones, so no separate root is needed.
find_program(ORVIX_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${ORVIX_QEMU_AARCH64}")
