# Cross-build for AArch64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) against Debian's arm64 multiarch packages
# (libtiff-dev:arm64, libspng-dev:arm64, libdeflate-dev:arm64, libgtest-dev:arm64, zlib1g-dev:arm64),
# whose headers and libraries sit in /usr/include/aarch64-linux-gnu and
# /usr/lib/aarch64-linux-gnu. The programs run under qemu-user: through
# binfmt-support directly, or as CMAKE_CROSSCOMPILING_EMULATOR for CTest. No
# sysroot is passed to qemu: the arm64 loader and libraries are at their
# multiarch places in /.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# Only the arm64 .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Libraries and CMake packages from the arm64 multiarch directories only;
# programs (pkg-config, python3 for the tests) from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_PREFIX_PATH /usr/lib/aarch64-linux-gnu/cmake)
