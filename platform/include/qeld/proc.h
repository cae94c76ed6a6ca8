// The platform's fork wrapper.
#ifndef QELD_PROC_H_
#define QELD_PROC_H_

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Option for a detached child: the caller never waits for it and it never
// stays behind as a zombie.
#define QELD_FORK_DETACHED 1

// Forks. 0 in the child; the child's pid in the parent; negative when no
// child was created, with errno telling why.
pid_t QLIBCProcForkEx(int option);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QELD_PROC_H_
