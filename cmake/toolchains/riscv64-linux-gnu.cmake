# Linux on 64-bit RISC-V (riscv64, RV64GC), little-endian.
# Debian's g++-riscv64-linux-gnu; binaries run under qemu-riscv64-static.
# The static tool alone: cmake --preset static-riscv64 && cmake --build --preset static-riscv64
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CROSS_TRIPLE riscv64-linux-gnu)
set(CROSS_EMULATOR qemu-riscv64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
