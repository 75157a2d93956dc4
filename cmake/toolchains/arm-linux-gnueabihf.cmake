# Linux on 32-bit ARM with hardware floating point (armhf), little-endian.
# Debian's g++-arm-linux-gnueabihf; binaries run under qemu-arm-static.
# The static tool alone: cmake --preset static-armv7l && cmake --build --preset static-armv7l
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CROSS_TRIPLE arm-linux-gnueabihf)
set(CROSS_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
