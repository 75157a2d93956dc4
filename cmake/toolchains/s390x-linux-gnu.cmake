# Linux on IBM Z (s390x), big-endian.
# Debian's g++-s390x-linux-gnu; binaries run under qemu-s390x-static.
# The static tool alone:
#   cmake -S . -B build/s390x-linux-gnu -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake \
#         -DBUILD_TESTING=OFF -DFILL_VERIFY_STATIC=ON
#   cmake --build build/s390x-linux-gnu --target fill_verify
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CROSS_TRIPLE s390x-linux-gnu)
set(CROSS_EMULATOR qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
