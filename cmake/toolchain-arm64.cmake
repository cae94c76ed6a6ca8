# 64-bit ARM, built with clang-qemu-cross.cmake.
set(QUARN_TARGET_TRIPLE aarch64-linux-gnu)
set(QUARN_TARGET_PROCESSOR aarch64)
set(QUARN_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/clang-qemu-cross.cmake)
