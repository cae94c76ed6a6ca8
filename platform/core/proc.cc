// The fork wrapper. Children are detached with a double fork so that the
// host, which owns SIGCHLD and its own children, never finds a zombie of
// ours and never loses one of its own to our waiting. The middle process is
// a vfork, so a request pays for one copy of the address space, not two.
// A host whose parent reaps for it skips the middle: one clone hands the
// child straight to that parent.
#include "qeld/proc.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "qeld/env.h"
#include "qeld/proc_stats.h"
#include "system.h"

namespace qeld {
namespace {

std::atomic<int> g_forked_children{0};
std::atomic<bool> g_children_to_parent{false};

// What the middle process of a fork tells the caller.
struct ForkReport {
  pid_t child;
  int child_errno;
};

}  // namespace

int ForkedChildCount() { return g_forked_children.load(); }

void GiveForkedChildrenToParent(bool on) { g_children_to_parent.store(on); }

namespace internal {

pid_t SystemFork(int /*option*/) {
  // A raw clone runs none of the C library's fork handlers, which only a
  // process with other threads needs (locks another thread may hold).
  if (g_children_to_parent.load() && __libc_single_threaded) {
    const pid_t pid = static_cast<pid_t>(syscall(
        SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    // EINVAL: the caller is an init, whose parent cannot take children.
    if (pid >= 0 || errno != EINVAL) return pid;
  }
  // The middle reports through a shared page, not through the caller's
  // stack: where vfork is a plain fork (qemu-user, for one) the middle's
  // writes to the caller's variables would be lost, and with them the pid.
  void* page = mmap(nullptr, sizeof(ForkReport), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return -1;
  volatile ForkReport* report = static_cast<volatile ForkReport*>(page);
  report->child = -1;
  report->child_errno = 0;
  // With a real vfork the middle shares the caller's memory, so the address
  // space is copied once, for the real child. No signal handler may run in
  // the middle: it would run on the caller's memory while the caller is
  // suspended.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t middle = vfork();
  if (middle == 0) {
    const pid_t pid = fork();
    if (pid == 0) {
      // The real child has a private copy of everything, this stack frame
      // included, and returns through it.
      munmap(page, sizeof(ForkReport));
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      return 0;
    }
    report->child_errno = errno;
    report->child = pid;
    _exit(0);
  }
  const int middle_errno = errno;
  // Only the middle process is ours to reap. The host's SIGCHLD handler
  // (or SIG_IGN) may have reaped it already: ECHILD is fine, the middle has
  // exited either way, so the report is complete.
  if (middle > 0) {
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  const pid_t child = report->child;
  const int child_errno = report->child_errno;
  munmap(page, sizeof(ForkReport));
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
