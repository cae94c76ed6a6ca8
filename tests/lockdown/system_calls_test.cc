// Each system-call list, loaded in a forked child that then tries one
// call: what the list's process needs works, what it never does is
// refused or ends the child. (The decoder's list is tried at length with
// the rest of the decoder's lockdown in the decoder's tests.)
#include "host/lockdown/system_calls.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "host/base/process_kinds.h"
#include "host/lockdown/kind.h"
#include "in_child.h"

namespace quarn_lockdown {
namespace {

using quarn_lockdown_test::Describe;
using quarn_lockdown_test::InChild;
using quarn_lockdown_test::Outcome;

// The descriptor is left open, since each attempt runs in a child that soon ends.
bool MakeSocket(int family) { return socket(family, SOCK_STREAM, 0) >= 0; }

// When fork is refused, pid is -1 and waitpid is skipped, so errno still holds the refusal for the
// caller to compare. When it works, waiting for the child must be allowed as well.
bool Fork() {
  pid_t pid = fork();
  // _exit avoids running exit handlers and flushing buffers copied from the parent.
  if (pid == 0) _exit(0);
  return pid > 0 && waitpid(pid, nullptr, 0) == pid;
}

// A program run to its end, as a PAM module runs its helper.
bool RunTrue() {
  pid_t pid = fork();
  if (pid == 0) {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    execv("/bin/true", argv);
    // Reached only if execv failed; the nonzero status keeps that from passing as a finished
    // program.
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(SystemCallsTest, EachListAllowsItsOwnAndRefusesTheRest) {
  struct Case {
    SystemCallList list;
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing, and Fork can be
    // named directly.
    bool (*attempt)();
    // A refused call returns an error and the child goes on; a killed child ends at the call
    // itself.
    Outcome::Kind expected;
    // Compared only for refusals; the 0 in other rows is not looked at.
    int error;  // kRefused: the errno
  } cases[] = {
      {SystemCallList::kZipWriter, "open a file",
       [] { return open("/proc/self/stat", O_RDONLY) >= 0; }, Outcome::kWorked,
       0},
      {SystemCallList::kZipWriter, "make a socket",
       [] { return MakeSocket(AF_UNIX); }, Outcome::kRefused, EPERM},
      {SystemCallList::kZipWriter, "start a process", Fork, Outcome::kRefused,
       EPERM},
      {SystemCallList::kZipWriter, "map executable memory",
       [] {
         // Write access is not asked for, so this shows that executable memory is refused even
         // when it is not writable.
         return mmap(nullptr, 4096, PROT_READ | PROT_EXEC,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
       },
       Outcome::kRefused, EPERM},
      {SystemCallList::kZipWriter, "run a program",
       [] {
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         execv("/bin/true", argv);
         return false;
       },
       Outcome::kKilled, 0},
      {SystemCallList::kDecoder, "open a file",
       [] { return open("/proc/self/stat", O_RDONLY) >= 0; }, Outcome::kRefused,
       EPERM},
      {SystemCallList::kDecoder, "change its groups",
       [] { return setgroups(0, nullptr) == 0; }, Outcome::kKilled, 0},
      {SystemCallList::kService, "open a file and start a process",
       [] { return open("/proc/self/stat", O_RDONLY) >= 0 && Fork(); },
       Outcome::kWorked, 0},
      {SystemCallList::kService, "make a Unix socket",
       [] { return MakeSocket(AF_UNIX); }, Outcome::kWorked, 0},
      {SystemCallList::kService, "make a TCP socket",
       [] { return MakeSocket(AF_INET); }, Outcome::kRefused, EAFNOSUPPORT},
      {SystemCallList::kService, "open a file by its handle",
       [] {
         // The null handle could never open anything. The filter acts before the kernel reads the
         // handle, so being killed, rather than getting an error, shows that the list caught the
         // call.
         return syscall(SYS_open_by_handle_at, AT_FDCWD, nullptr, O_RDONLY) >=
                0;
       },
       Outcome::kKilled, 0},
      {SystemCallList::kService, "leave its namespaces",
       [] { return unshare(CLONE_NEWNS) == 0; }, Outcome::kKilled, 0},
      {SystemCallList::kLogin, "run a helper and reach the network",
       [] { return RunTrue() && MakeSocket(AF_INET); }, Outcome::kWorked, 0},
      {SystemCallList::kLogin, "take on its own ids again",
       [] {
         // Real and effective ids are set to what they already are, and the saved id to the
         // effective one. That needs no privilege, so a failure would point to the list.
         return setresuid(getuid(), geteuid(), geteuid()) == 0 &&
                setresgid(getgid(), getegid(), getegid()) == 0;
       },
       Outcome::kWorked, 0},
      {SystemCallList::kLogin, "trace a process",
       [] { return syscall(SYS_ptrace, 0 /* PTRACE_TRACEME */, 0, 0, 0) == 0; },
       Outcome::kKilled, 0},
      {SystemCallList::kLogin, "take a descriptor of another process",
       [] { return syscall(SYS_pidfd_getfd, -1, 0, 0) >= 0; }, Outcome::kKilled,
       0},
      {SystemCallList::kLogin, "mount through a file system context",
       [] { return syscall(SYS_fsopen, "tmpfs", 0) >= 0; }, Outcome::kKilled,
       0},
      {SystemCallList::kLogin, "load a kernel module",
       [] { return syscall(SYS_finit_module, -1, "", 0) == 0; },
       Outcome::kKilled, 0},
      {SystemCallList::kLogin, "set the clock",
       [] {
         // Writes back the time just read, so the clock would hardly move if the call were let
         // through.
         struct timespec now;
         clock_gettime(CLOCK_REALTIME, &now);
         return clock_settime(CLOCK_REALTIME, &now) == 0;
       },
       Outcome::kKilled, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(SystemCallListName(c.list)) + ": " + c.what);
    // A loaded filter cannot be taken off a process, so each case gets a child of its own that
    // first loads the list and then makes the attempt.
    const Outcome outcome = InChild(
        [&] {
          std::string error;
          return LoadSystemCallList(c.list, &error);
        },
        c.attempt);
    ASSERT_NE(outcome.kind, Outcome::kLockdownFailed);
    EXPECT_EQ(outcome.kind, c.expected) << Describe(outcome);
    // The errno separates the list's own answer from an ordinary failure: EPERM in most refusals
    // here, but EAFNOSUPPORT for the service's TCP socket.
    if (c.expected == Outcome::kRefused) {
      EXPECT_EQ(outcome.error, c.error);
    }
  }
}

// The programs load the list their row names: a kind the table lacks is
// an error, a kind with no list loads nothing.
TEST(SystemCallsTest, AKindsListIsItsRows) {
  std::string error;
  // This runs in the test process itself, so it relies on an unknown kind failing before any list
  // is loaded; a loaded list would stay in force for later tests.
  EXPECT_FALSE(LoadKindsSystemCallList("no-such-kind", &error));
  EXPECT_NE(error.find("no-such-kind"), std::string::npos);
  const Outcome outcome = InChild(
      [] {
        std::string error;
        // This kind has no list, so the TCP socket tried next must work, where the service's list
        // would refuse it.
        return LoadKindsSystemCallList("webapi-worker", &error);
      },
      [] { return MakeSocket(AF_INET); });
  EXPECT_EQ(outcome.kind, Outcome::kWorked) << Describe(outcome);
  EXPECT_EQ(quarn::FindProcessKind("zipwriter")->lockdown.seccomp,
            SystemCallList::kZipWriter);
}

// Every start path takes a kind's flags from its row through one call.
TEST(SystemCallsTest, AKindsFlagsAreItsRows) {
  std::string error;
  EXPECT_FALSE(ApplyKindsFlags("no-such-kind", &error));
  EXPECT_NE(error.find("no-such-kind"), std::string::npos);
  for (const quarn::ProcessKind& kind : quarn::ProcessKinds()) {
    SCOPED_TRACE(kind.name);
    const unsigned flags = kind.lockdown.flags;
    // No-new-privileges cannot be cleared once set, so each row is applied in a fresh child that
    // starts from the test process's own state.
    pid_t pid = fork();
    if (pid == 0) {
      std::string why;
      struct rlimit core = {};
      // The first two flags are checked both ways: a row without kNotDumpable must leave the
      // process dumpable. The core limit is checked only when kNoCore is set, as otherwise it is
      // whatever was inherited. A hard limit of 0 forces the soft limit to 0 too.
      const bool as_row = ApplyKindsFlags(kind.name, &why) &&
                          prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) ==
                              ((flags & quarn::kNotDumpable) ? 0 : 1) &&
                          prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) ==
                              ((flags & quarn::kNoNewPrivs) ? 1 : 0) &&
                          getrlimit(RLIMIT_CORE, &core) == 0 &&
                          (!(flags & quarn::kNoCore) || core.rlim_max == 0);
      // A failed expectation in the child would not reach the parent's test result, so the answer
      // travels as the exit status.
      _exit(as_row ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(qeld_testing::WaitForExit(pid, 10000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
}  // namespace quarn_lockdown
