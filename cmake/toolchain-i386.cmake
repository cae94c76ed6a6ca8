# 32-bit x86: GCC's multilib compiler and Debian's :i386 packages. Tests run
# natively.
set(QUARN_TARGET_TRIPLE i386-linux-gnu)
set(QUARN_TARGET_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
