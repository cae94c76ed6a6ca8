# 64-bit ARM: clang for the target with Debian's :arm64 packages and cross
# binutils; tests run under qemu-user. Clang for the reason given in
# toolchain-armhf.cmake.
set(QUARN_TARGET_TRIPLE aarch64-linux-gnu)
set(QUARN_TARGET_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${QUARN_TARGET_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${QUARN_TARGET_TRIPLE})
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
