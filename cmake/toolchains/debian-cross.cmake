# Shared by the toolchain files next to it: Debian's cross compilers
# (packages g++-TRIPLE), whose headers and libraries live in /usr/TRIPLE.
# The including file sets CMAKE_SYSTEM_PROCESSOR, CROSS_TRIPLE and
# CROSS_EMULATOR (the qemu-user program that runs the target's binaries).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++)

# Libraries, headers and CMake packages come from the target's tree only, so
# that nothing built for the build machine (its GoogleTest, say) is taken by
# mistake; programs run during the build are the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs that CTest runs go through qemu-user.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_EMULATOR})
