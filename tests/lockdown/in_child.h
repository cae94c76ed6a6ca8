// Runs an attempt in a forked child after a lockdown step, so that what is
// irreversible stays in the child: whether it worked, was refused (and with
// which errno) or ended the child with SIGSYS.
#ifndef QUARN_TESTS_LOCKDOWN_IN_CHILD_H_
#define QUARN_TESTS_LOCKDOWN_IN_CHILD_H_

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/child_wait.h"

namespace quarn_lockdown_test {

struct Outcome {
  enum Kind { kWorked, kRefused, kKilled, kLockdownFailed } kind;
  int error = 0;  // kRefused: the errno
};

inline std::string Describe(const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::kWorked:
      return "worked";
    case Outcome::kRefused:
      return std::string("refused: ") + strerror(outcome.error);
    case Outcome::kKilled:
      return "killed";
    case Outcome::kLockdownFailed:
      break;
  }
  return "the lockdown failed";
}

// `lock` runs first (false: it failed), then `attempt`, which returns
// whether it succeeded, errno telling why not. no_new_privs is set before
// either, as every locked-down process has it.
template <typename Lock, typename Attempt>
Outcome InChild(Lock lock, Attempt attempt) {
  pid_t pid = fork();
  if (pid == 0) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !lock()) _exit(255);
    errno = 0;
    const bool worked = attempt();
    // The errno goes out as the status, which says at most 254 of them.
    _exit(worked ? 0 : errno > 0 && errno < 255 ? errno : 254);
  }
  int status = 0;
  if (pid < 0 || !qeld_testing::WaitForExit(pid, 10000, &status)) {
    ADD_FAILURE() << "the child did not end";
    return {Outcome::kLockdownFailed};
  }
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGSYS);
    return {Outcome::kKilled};
  }
  const int code = WEXITSTATUS(status);
  if (code == 255) return {Outcome::kLockdownFailed};
  return code == 0 ? Outcome{Outcome::kWorked}
                   : Outcome{Outcome::kRefused, code};
}

}  // namespace quarn_lockdown_test

#endif  // QUARN_TESTS_LOCKDOWN_IN_CHILD_H_
