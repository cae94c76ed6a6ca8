# What the ARM toolchain files share: clang for the target with Debian's
# multiarch packages and cross binutils; tests run under qemu-user. Clang
# rather than GCC's cross compiler, which Debian does not let share a
# machine with the multilib compiler that the native build's 32-bit checks
# use. The including file sets QUARN_TARGET_TRIPLE, QUARN_TARGET_PROCESSOR
# and QUARN_QEMU (the qemu-user program for the target).
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${QUARN_TARGET_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${QUARN_TARGET_TRIPLE})
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${QUARN_QEMU})
