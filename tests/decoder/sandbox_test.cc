// The lockdown, entered in a forked child that then tries one thing: what a
// decoder needs works, everything else is refused or ends the process.
#include "host/thumbnailer/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "host/decoder/pool.h"
#include "testing/child_wait.h"
#include "testing/proc_view.h"

namespace quarn_thumbnailer {
namespace {

using quarn_decoder::Account;
using quarn_decoder::kDefaultAddressSpace;
using quarn_decoder::LookUpDecoderAccount;

using qeld_testing::StatusField;

// Forks a child, locks it down with EnterSandbox, lets it try one action and turns the way it ends
// into one of these three outcomes. InChild does the work: two pipes hold the child between
// lockdown and attempt, so the parent can look at it in /proc while it waits. The exit status
// carries the result of the attempt, and death by SIGSYS stands for a system call the filter kills
// for. One test runs a table of attempts with their expected outcomes; the other reads the
// kernel's view of the waiting child.
enum Outcome { kWorked, kRefused, kKilled };

const char* Name(Outcome outcome) {
  return outcome == kWorked    ? "worked"
         : outcome == kRefused ? "refused"
                               : "killed";
}

SandboxOptions Options() {
  SandboxOptions options;
  // Only root can switch to another account, so just then are the ids filled in. Run by an
  // ordinary user, the child keeps its own ids and the rest of the lockdown is still tested.
  if (geteuid() == 0) {
    Account account;
    std::string error;
    EXPECT_TRUE(LookUpDecoderAccount("", &account, &error)) << error;
    options.uid = account.uid;
    options.gid = account.gid;
  }
  options.address_space = kDefaultAddressSpace;
  return options;
}

// Runs `attempt` in a locked-down child; it returns whether it succeeded.
// `held` is a file the child opened before the lockdown. `inspect`, when
// given, runs in the parent while the child waits, locked down.
Outcome InChild(bool (*attempt)(int held),
                void (*inspect)(pid_t child) = nullptr) {
  // The child writes to `ready` once it is locked down and then blocks on `go` until the parent
  // has finished looking.
  int ready[2], go[2];
  EXPECT_EQ(pipe(ready), 0);
  EXPECT_EQ(pipe(go), 0);
  SandboxOptions options = Options();
  pid_t pid = fork();
  if (pid == 0) {
    // Each side closes the ends it does not use. Otherwise a child that died early would leave the
    // parent's read waiting on a write end the parent itself holds open, instead of seeing end of
    // file.
    close(ready[0]);
    close(go[1]);
    int held = open("/proc/self/exe", O_RDONLY);
    SandboxReport report;
    std::string error;
    // Status 3 marks a failed set-up and keeps it apart from 0 (worked) and 1 (refused). _exit
    // leaves at once, without running the test program's exit handlers in the child.
    if (held < 0 || !EnterSandbox(options, &report, &error)) _exit(3);
    char byte = 0;
    if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) {
      _exit(3);
    }
    _exit(attempt(held) ? 0 : 1);
  }
  close(ready[1]);
  close(go[0]);
  char byte;
  EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the child did not lock down";
  if (inspect != nullptr) inspect(pid);
  EXPECT_EQ(write(go[1], &byte, 1), 1);
  close(ready[0]);
  close(go[1]);
  int status = 0;
  EXPECT_TRUE(qeld_testing::WaitForExit(pid, 10000, &status))
      << "the child did not end";
  // Death by any signal but SIGSYS, a crash for example, fails the test even though kKilled is
  // returned.
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGSYS);
    return kKilled;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
  return WEXITSTATUS(status) == 0 ? kWorked : kRefused;
}

TEST(SandboxTest, OnlyWhatDecodingNeedsIsAllowed) {
  // Where the limit does not apply, the same large mapping is expected to succeed, so the expected
  // outcome is chosen when the test runs.
  const Outcome past_limit = AddressSpaceLimitApplies() ? kRefused : kWorked;
  struct Case {
    const char* what;
    bool (*attempt)(int held);
    Outcome expected;
  } cases[] = {
      {"read a descriptor it was handed",
       [](int held) {
         char buffer[4];
         return pread(held, buffer, 4, 0) == 4 && lseek(held, 0, SEEK_END) > 0;
       },
       kWorked},
      {"make a memfd for a large answer",
       [](int) {
         // Without MFD_ALLOW_SEALING the kernel refuses to add seals. The attempt covers the whole
         // sequence of create, write and seal, as each step is a separate system call the filter
         // must let through.
         int fd = memfd_create("answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
         return fd >= 0 && write(fd, "x", 1) == 1 &&
                fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE) == 0;
       },
       kWorked},
      {"start a thread",
       [](int) {
         bool ran = false;
         std::thread([&ran] { ran = true; }).join();
         return ran;
       },
       kWorked},
      {"allocate memory within the limit",
       [](int) {
         void* p = mmap(nullptr, 64 << 20, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return p != MAP_FAILED;
       },
       kWorked},
      {"open a path", [](int) { return open("/etc/hostname", O_RDONLY) >= 0; },
       kRefused},
      {"open a path relative to a held descriptor",
       [](int) { return openat(AT_FDCWD, ".", O_RDONLY) >= 0; }, kRefused},
      {"create a file",
       [](int) {
         return open("/tmp/sandbox-escape", O_CREAT | O_WRONLY, 0600) >= 0;
       },
       kRefused},
      {"make a network socket",
       [](int) { return socket(AF_INET, SOCK_STREAM, 0) >= 0; }, kRefused},
      {"make a Unix socketpair",
       [](int) {
         int pair[2];
         return socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0;
       },
       kRefused},
      {"start a process", [](int) { return fork() >= 0; }, kRefused},
      {"map executable memory",
       [](int) {
         return mmap(nullptr, 4096, PROT_READ | PROT_EXEC,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
       },
       kRefused},
      {"allocate past the address-space limit",
       [](int) {
         // The request is as large as the whole limit, and the running process already has memory
         // mapped, so the two together must exceed it.
         return mmap(nullptr, kDefaultAddressSpace, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
       },
       past_limit},
      {"run a program",
       [](int) {
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         // execv returns only when it fails. A refused call would then reach `return true`, and a
         // successful one would exit 0 through /bin/true; both count as worked, so only the kill
         // satisfies this row.
         execv("/bin/true", argv);
         return true;
       },
       kKilled},
      {"take another uid", [](int) { return setuid(0) == 0; }, kKilled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome outcome = InChild(c.attempt);
    EXPECT_EQ(outcome, c.expected)
        << Name(outcome) << ", expected " << Name(c.expected);
  }
}

TEST(SandboxTest, TheLockedDownProcessAsTheKernelSeesIt) {
  // The attempt does nothing; what matters is the inspection, which runs while the child is
  // blocked on its pipe with the lockdown complete.
  InChild([](int) { return true; },
          [](pid_t child) {
            const std::string kNone = "0000000000000000";
            EXPECT_EQ(StatusField(child, "CapEff"), kNone);
            EXPECT_EQ(StatusField(child, "CapPrm"), kNone);
            EXPECT_EQ(StatusField(child, "CapInh"), kNone);
            EXPECT_EQ(StatusField(child, "CapAmb"), kNone);
            EXPECT_EQ(StatusField(child, "NoNewPrivs"), "1");
            // Mode 2 means that a seccomp filter is in force.
            EXPECT_EQ(StatusField(child, "Seccomp"), "2");
            // Dropping the bounding set and changing ids need privilege, so these are checked for
            // root alone. The four numbers are the real, effective, saved and file-system ids: one
            // left at 0 could be a way back.
            if (geteuid() == 0) {
              EXPECT_EQ(StatusField(child, "CapBnd"), kNone);
              SandboxOptions options = Options();
              std::string uid = std::to_string(options.uid);
              std::string gid = std::to_string(options.gid);
              EXPECT_EQ(StatusField(child, "Uid"),
                        uid + " " + uid + " " + uid + " " + uid);
              EXPECT_EQ(StatusField(child, "Gid"),
                        gid + " " + gid + " " + gid + " " + gid);
              EXPECT_EQ(StatusField(child, "Groups"), "");
            }
          });
}

}  // namespace
}  // namespace quarn_thumbnailer
