// The fork wrapper. Children are detached with a double fork so that the
// host, which owns SIGCHLD and its own children, never finds a zombie of
// ours and never loses one of its own to our waiting.
#include "qeld/proc.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "qeld/env.h"
#include "qeld/proc_stats.h"
#include "system.h"

namespace qeld {
namespace {

std::atomic<int> g_forked_children{0};

// What the middle process reports about the real child.
struct ForkReport {
  pid_t pid;
  int error;
};

}  // namespace

int ForkedChildCount() { return g_forked_children.load(); }

namespace internal {

pid_t SystemFork(int /*option*/) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;

  pid_t middle = fork();
  if (middle < 0) {
    int saved_errno = errno;
    close(fds[0]);
    close(fds[1]);
    errno = saved_errno;
    return -1;
  }
  if (middle == 0) {
    close(fds[0]);
    pid_t child = fork();
    if (child == 0) {
      close(fds[1]);
      return 0;
    }
    ForkReport report = {child, child < 0 ? errno : 0};
    ssize_t ignored = write(fds[1], &report, sizeof(report));
    (void)ignored;
    _exit(0);
  }

  close(fds[1]);
  ForkReport report = {-1, EAGAIN};
  size_t got = 0;
  while (got < sizeof(report)) {
    ssize_t n = read(fds[0], reinterpret_cast<char*>(&report) + got,
                     sizeof(report) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  if (got < sizeof(report)) report = {-1, EAGAIN};

  // Only the middle process is ours to reap. The host's SIGCHLD handler
  // (or SIG_IGN) may have reaped it already: ECHILD is fine.
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }

  if (report.pid <= 0) {
    errno = report.error != 0 ? report.error : EAGAIN;
    return -1;
  }
  return report.pid;
}

}  // namespace internal
}  // namespace qeld

extern "C" pid_t QLIBCProcForkEx(int option) {
  pid_t pid = qeld::CurrentEnv()->Fork(option);
  if (pid > 0) qeld::g_forked_children.fetch_add(1);
  return pid;
}
