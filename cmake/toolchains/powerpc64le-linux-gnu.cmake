# Linux on 64-bit POWER, little-endian (Debian's ppc64el, ppc64le to uname).
# Debian's g++-powerpc64le-linux-gnu; binaries run under qemu-ppc64le-static.
# The static tool alone: cmake --preset static-ppc64le && cmake --build --preset static-ppc64le
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CROSS_TRIPLE powerpc64le-linux-gnu)
set(CROSS_EMULATOR qemu-ppc64le-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
