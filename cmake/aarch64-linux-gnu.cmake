# Cross-compiles the Linux programs for 64-bit ARM with Debian's own cross
# toolchain (crossbuild-essential-arm64), against the arm64 development
# packages installed beside the native ones through multiarch
# (libxcb1-dev:arm64, libsystemd-dev:arm64, pkgconf:arm64): their headers
# and libraries are in this system's own tree, so no sysroot is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# pkgconf's wrapper for the triplet reads the arm64 .pc files alone.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config)
