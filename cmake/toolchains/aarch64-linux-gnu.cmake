# Linux on 64-bit ARM (arm64), little-endian.
# Debian's g++-aarch64-linux-gnu; binaries run under qemu-aarch64-static.
# The static tool alone: cmake --preset static-aarch64 && cmake --build --preset static-aarch64
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CROSS_TRIPLE aarch64-linux-gnu)
set(CROSS_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
