// A detached fork that copies the caller's address space once: the middle
// process shares the caller's memory (vfork), forks the real child and
// exits, so nothing is copied for the middle and nothing torn down when it
// ends. Measured against the platform's wrapper, which copies twice.
#ifndef QUARN_BENCH_SHARED_MIDDLE_FORK_H_
#define QUARN_BENCH_SHARED_MIDDLE_FORK_H_

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarn_bench {

// 0 in the child, its pid in the caller, negative with errno on failure.
inline pid_t SharedMiddleFork() {
  // No signal handler may run in the middle process: it would run on the
  // caller's memory while the caller is suspended.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile pid_t child = -1;
  volatile int child_errno = 0;
  pid_t middle = vfork();
  if (middle == 0) {
    pid_t pid = fork();
    if (pid == 0) {
      // The real child has a private copy of everything, the caller's
      // stack included, and returns through it.
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      return 0;
    }
    child = pid;
    child_errno = errno;
    _exit(0);
  }
  const int middle_errno = errno;
  if (middle > 0) {
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (middle < 0) {
    errno = middle_errno;
    return -1;
  }
  if (child < 0) {
    errno = child_errno != 0 ? child_errno : EAGAIN;
    return -1;
  }
  return child;
}

}  // namespace quarn_bench

#endif  // QUARN_BENCH_SHARED_MIDDLE_FORK_H_
