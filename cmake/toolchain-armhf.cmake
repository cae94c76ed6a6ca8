# 32-bit ARM (hard float), built with clang-qemu-cross.cmake.
set(QUARN_TARGET_TRIPLE arm-linux-gnueabihf)
set(QUARN_TARGET_PROCESSOR armv7l)
set(QUARN_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/clang-qemu-cross.cmake)
