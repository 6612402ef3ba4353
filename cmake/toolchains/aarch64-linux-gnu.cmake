# Cross build for 64-bit Arm Linux with Debian's cross compiler and C library
# (`tools/install-deps --aarch64`). Target programs, the configure checks' and the launcher under
# test, run under the user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
# Debian 12's cross compiler, which tools/install-deps installs; on a machine without it, the
# release's own (Debian 13's GCC 14, say). What ships comes from the locked toolchain either way.
find_program(MOVRA_AARCH64_CXX NAMES aarch64-linux-gnu-g++-12 aarch64-linux-gnu-g++ REQUIRED)
set(CMAKE_CXX_COMPILER "${MOVRA_AARCH64_CXX}")

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A full path: the process tests hand it to execve.
find_program(MOVRA_AARCH64_EMULATOR NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${MOVRA_AARCH64_EMULATOR}")
