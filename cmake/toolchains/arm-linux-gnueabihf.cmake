# Linux on 32-bit ARM with hardware floating point (armhf), little-endian.
# Debian's g++-arm-linux-gnueabihf; binaries run under qemu-arm-static.
# The static tool alone:
#   cmake -S . -B build/arm-linux-gnueabihf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake \
#         -DBUILD_TESTING=OFF -DFILL_VERIFY_STATIC=ON
#   cmake --build build/arm-linux-gnueabihf --target fill_verify
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CROSS_TRIPLE arm-linux-gnueabihf)
set(CROSS_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
