// Binds the C library functions whose default symbol version moved past a
// target's oldest release to the version they had there, so the module
// loads on every C library from that release on (scripts/abi-floor.sh holds
// the floors and checks the built module against them).
//
// Every source file of the module is compiled with this header forced in
// (-include): a .symver directive renames only the references of the file
// it appears in, and the compiler itself emits calls to memcpy anywhere.
//
// Why the old bindings are sound on old and new C libraries alike:
//
// - pthread_mutex_trylock moved from libpthread into libc in glibc 2.34 and
//   took a new default version there. Since 2.34, libc still defines the
//   first version as the same function (one address, two names), so the old
//   binding runs the very code the new one would. Before 2.34 the first
//   version is defined only in libpthread.so.0, which the module therefore
//   names as a needed library (src/CMakeLists.txt); since 2.34 that file is
//   an empty stub. The loader matches a version by its name in any object
//   of the module's scope, not by the file that defined it at link time, so
//   the reference, recorded against libc.so.6, finds libpthread's definition
//   on old systems. The other mutex calls (init, destroy, lock, unlock)
//   never moved: libc has defined their first versions all along, forwarding
//   to libpthread's implementation before 2.34, the same one trylock uses.
//
// - memcpy on x86-64: 2.14 gave it a new version whose implementations may
//   copy in any order; the first version, kept for old binaries, is
//   memmove, which also copies overlapping buffers correctly. Whatever the
//   module asks of memcpy it does, on every release. The other targets'
//   memcpy never moved.
#ifndef QUARN_COMMON_SYMBOL_VERSIONS_H_
#define QUARN_COMMON_SYMBOL_VERSIONS_H_

#if defined(__x86_64__)
#define QUARN_GLIBC_FIRST_VERSION "GLIBC_2.2.5"
#elif defined(__i386__)
#define QUARN_GLIBC_FIRST_VERSION "GLIBC_2.0"
#elif defined(__aarch64__)
#define QUARN_GLIBC_FIRST_VERSION "GLIBC_2.17"
#elif defined(__arm__) && defined(__ARM_EABI__)
#define QUARN_GLIBC_FIRST_VERSION "GLIBC_2.4"
#else
#error "no C library floor for this target (scripts/abi-floor.sh)"
#endif

__asm__(
    ".symver pthread_mutex_trylock, "
    "pthread_mutex_trylock@" QUARN_GLIBC_FIRST_VERSION);
#if defined(__x86_64__)
__asm__(".symver memcpy, memcpy@GLIBC_2.2.5");
#endif

#endif  // QUARN_COMMON_SYMBOL_VERSIONS_H_
