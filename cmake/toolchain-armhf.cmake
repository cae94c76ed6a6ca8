# 32-bit ARM (hard float): clang for the target with Debian's :armhf
# packages and cross binutils; tests run under qemu-user. Clang rather than
# GCC's cross compiler, which Debian does not let share a machine with the
# multilib compiler that the native build's 32-bit checks use.
set(QUARN_TARGET_TRIPLE arm-linux-gnueabihf)
set(QUARN_TARGET_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${QUARN_TARGET_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${QUARN_TARGET_TRIPLE})
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
