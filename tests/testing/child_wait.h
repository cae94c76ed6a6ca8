// Waits for a child process with a deadline: a child that hangs fails its
// test at once instead of holding it up to the runner's time-out.
#ifndef QUARN_TESTS_TESTING_CHILD_WAIT_H_
#define QUARN_TESTS_TESTING_CHILD_WAIT_H_

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace qeld_testing {

// Reaps `pid` once it ends, waiting at most `timeout_ms`; its wait status
// goes to `*status` (may be null). False when it did not end in time: it
// is then killed and reaped, and `*status` says so. Also false when `pid`
// is no child of this process.
inline bool WaitForExit(pid_t pid, int timeout_ms, int* status = nullptr) {
  int ignored;
  if (status == nullptr) status = &ignored;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended;
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int left = timeout_ms;
    int n;
    while ((n = poll(&p, 1, left)) < 0 && errno == EINTR) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long spent = (now.tv_sec - start.tv_sec) * 1000L +
                         (now.tv_nsec - start.tv_nsec) / 1000000L;
      left = spent >= timeout_ms ? 0 : timeout_ms - static_cast<int>(spent);
    }
    close(pidfd);
    ended = n > 0;
  } else {
    // A kernel without pidfd_open: looked at every millisecond instead.
    ended = false;
    for (int waited = 0; waited <= timeout_ms; ++waited) {
      pid_t got = waitpid(pid, status, WNOHANG);
      if (got == pid) return true;
      if (got < 0 && errno != EINTR) return false;
      struct timespec pause = {0, 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  if (!ended) kill(pid, SIGKILL);
  pid_t got;
  while ((got = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return ended && got == pid;
}

}  // namespace qeld_testing

#endif  // QUARN_TESTS_TESTING_CHILD_WAIT_H_
