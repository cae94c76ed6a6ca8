# What every cross toolchain file here shares: Debian's multiarch layout, in
# which the target's libraries and headers are installed beside this
# machine's (dpkg --add-architecture, package:ARCH) rather than in a sysroot.
# The including file sets QUARN_TARGET_TRIPLE and QUARN_TARGET_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUARN_TARGET_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${QUARN_TARGET_TRIPLE})

# Only the target's folders, never this machine's: a library found in
# /usr/lib/x86_64-linux-gnu would link, or fail to, for the wrong target.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${QUARN_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
