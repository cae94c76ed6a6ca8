// The fork wrapper. Children are detached with a double fork so that the
// host, which owns SIGCHLD and its own children, never finds a zombie of
// ours and never loses one of its own to our waiting. The middle process is
// a vfork, so a request pays for one copy of the address space, not two.
#include "qeld/proc.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "qeld/env.h"
#include "qeld/proc_stats.h"
#include "system.h"

namespace qeld {
namespace {

std::atomic<int> g_forked_children{0};

}  // namespace

int ForkedChildCount() { return g_forked_children.load(); }

namespace internal {

pid_t SystemFork(int /*option*/) {
  // The middle process shares the caller's memory (vfork), so the address
  // space is copied once, for the real child, and the middle reports through
  // plain variables. No signal handler may run in the middle: it would run
  // on the caller's memory while the caller is suspended.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile pid_t child = -1;
  volatile int child_errno = 0;
  const pid_t middle = vfork();
  if (middle == 0) {
    const pid_t pid = fork();
    if (pid == 0) {
      // The real child has a private copy of everything, this stack frame
      // included, and returns through it.
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      return 0;
    }
    child = pid;
    child_errno = errno;
    _exit(0);
  }
  const int middle_errno = errno;
  // Only the middle process is ours to reap. The host's SIGCHLD handler
  // (or SIG_IGN) may have reaped it already: ECHILD is fine.
  if (middle > 0) {
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (middle < 0) {
    errno = middle_errno;
    return -1;
  }
  if (child <= 0) {
    errno = child_errno != 0 ? child_errno : EAGAIN;
    return -1;
  }
  return child;
}

}  // namespace internal
}  // namespace qeld

extern "C" pid_t QLIBCProcForkEx(int option) {
  pid_t pid = qeld::CurrentEnv()->Fork(option);
  if (pid > 0) qeld::g_forked_children.fetch_add(1);
  return pid;
}
