// The fork wrapper: the child runs, the caller gets its pid, and no zombie
// or changed SIGCHLD disposition is left behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qeld/proc.h"
#include "qeld/proc_stats.h"
#include "testing/child_wait.h"

namespace {

// Forks with the wrapper; the child reports its own pid and exits.
void ForkAndExpectDetachedChild() {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  int before = qeld::ForkedChildCount();
  pid_t pid = QLIBCProcForkEx(QELD_FORK_DETACHED);
  if (pid == 0) {
    close(report[0]);
    pid_t self = getpid();
    ssize_t ignored = write(report[1], &self, sizeof(self));
    (void)ignored;
    _exit(0);
  }
  ASSERT_GT(pid, 0) << strerror(errno);
  close(report[1]);
  pid_t reported = 0;
  EXPECT_EQ(read(report[0], &reported, sizeof(reported)),
            static_cast<ssize_t>(sizeof(reported)));
  close(report[0]);
  EXPECT_EQ(reported, pid);
  EXPECT_EQ(qeld::ForkedChildCount(), before + 1);
  // Neither the child nor the process in between is left as ours.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

struct sigaction CurrentSigchld() {
  struct sigaction action;
  sigaction(SIGCHLD, nullptr, &action);
  return action;
}

void Reap(int) {
  int saved_errno = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved_errno;
}

TEST(ForkTest, DetachedChildUnderEverySigchldDisposition) {
  struct sigaction original = CurrentSigchld();
  struct Disposition {
    const char* name;
    void (*handler)(int);
  };
  for (const Disposition& d :
       {Disposition{"default", SIG_DFL}, Disposition{"ignored", SIG_IGN},
        Disposition{"reaping handler", Reap}}) {
    SCOPED_TRACE(d.name);
    struct sigaction action = {};
    action.sa_handler = d.handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &action, nullptr), 0);
    ForkAndExpectDetachedChild();
    struct sigaction after = CurrentSigchld();
    EXPECT_EQ(after.sa_handler, d.handler);
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, 0);
  }
  sigaction(SIGCHLD, &original, nullptr);
}

TEST(ForkTest, LeavesTheCallersOwnChildrenAlone) {
  pid_t own = fork();
  if (own == 0) _exit(7);
  ASSERT_GT(own, 0);
  // Let it become a zombie before the wrapper runs.
  siginfo_t info = {};
  ASSERT_EQ(waitid(P_PID, own, &info, WEXITED | WNOWAIT), 0);

  pid_t pid = QLIBCProcForkEx(QELD_FORK_DETACHED);
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);

  int status = 0;
  ASSERT_TRUE(qeld_testing::WaitForExit(own, 30000, &status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// Reads one value of type T from `fd`; false when it did not come whole.
template <typename T>
bool ReadValue(int fd, T* value) {
  return read(fd, value, sizeof(T)) == static_cast<ssize_t>(sizeof(T));
}

// Whether this system honours CLONE_PARENT: qemu-user, which runs the
// other targets' suites, makes every fork-like clone a plain fork.
bool ClonesGoToTheParent() {
  int report[2];
  if (pipe(report) != 0) return false;
  const pid_t caller = fork();
  if (caller == 0) {
    const pid_t self = getpid();
    const pid_t pid = static_cast<pid_t>(syscall(
        SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (pid == 0) {
      const pid_t reply[2] = {getpid(), getppid() != self};
      ssize_t ignored = write(report[1], reply, sizeof(reply));
      (void)ignored;
    }
    _exit(0);
  }
  close(report[1]);
  pid_t reply[2] = {0, 0};
  const bool read_one = caller > 0 && ReadValue(report[0], &reply);
  close(report[0]);
  if (caller > 0) qeld_testing::WaitForExit(caller, 30000);
  // Where it was honoured, the clone is ours to reap.
  if (read_one && reply[1]) qeld_testing::WaitForExit(reply[0], 30000);
  return read_one && reply[1];
}

// Asked to, the wrapper hands its child to the caller's parent: here the
// test is that parent, and the caller (its child) is left with no child.
TEST(ForkTest, ChildGoesToTheCallersParentWhenAsked) {
  if (!ClonesGoToTheParent()) {
    GTEST_SKIP() << "this system ignores CLONE_PARENT (qemu-user)";
  }
  int from_caller[2], from_child[2];
  ASSERT_EQ(pipe(from_caller), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    qeld::GiveForkedChildrenToParent(true);
    pid_t pid = QLIBCProcForkEx(QELD_FORK_DETACHED);
    if (pid == 0) {
      pid_t ids[2] = {getpid(), getppid()};
      ssize_t ignored = write(from_child[1], ids, sizeof(ids));
      (void)ignored;
      _exit(0);
    }
    if (pid < 0) _exit(10);
    ssize_t ignored = write(from_caller[1], &pid, sizeof(pid));
    (void)ignored;
    errno = 0;
    if (waitpid(-1, nullptr, 0) != -1 || errno != ECHILD) _exit(11);
    _exit(0);
  }
  close(from_caller[1]);
  close(from_child[1]);
  pid_t reported = 0;
  pid_t ids[2] = {0, 0};  // the child's pid and its parent's
  EXPECT_TRUE(ReadValue(from_caller[0], &reported));
  EXPECT_TRUE(ReadValue(from_child[0], &ids));
  close(from_caller[0]);
  close(from_child[0]);
  int status = 0;
  ASSERT_TRUE(qeld_testing::WaitForExit(caller, 30000, &status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(reported, ids[0]);
  EXPECT_EQ(ids[1], getpid());
  // The child is the test's to reap, as the supervisor's under serve.
  ASSERT_GT(ids[0], 0);
  EXPECT_TRUE(qeld_testing::WaitForExit(ids[0], 30000, &status));
}

}  // namespace
