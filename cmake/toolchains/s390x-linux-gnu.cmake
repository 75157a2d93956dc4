# Linux on IBM Z (s390x), big-endian.
# Debian's g++-s390x-linux-gnu; binaries run under qemu-s390x-static.
# The static tool alone: cmake --preset static-s390x && cmake --build --preset static-s390x
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CROSS_TRIPLE s390x-linux-gnu)
set(CROSS_EMULATOR qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
