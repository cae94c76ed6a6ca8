#include "host/zipwriter/lockdown.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/base/io.h"
#include "host/base/seccomp_rules.h"

namespace quarn_zip {
namespace {

using quarn::Errno;

// Reading beneath the root is all the file system gives; nothing may be
// written, made, removed or run anywhere.
bool RestrictFileSystem(int root_fd, std::string* error) {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0,
                     LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return true;  // no Landlock in this kernel
  struct landlock_ruleset_attr attr = {};
  attr.handled_access_fs =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
      LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
      LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
      LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
      LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr,
                                         sizeof(attr.handled_access_fs), 0));
  if (ruleset < 0) {
    *error = Errno("cannot make the Landlock ruleset");
    return false;
  }
  struct landlock_path_beneath_attr beneath = {};
  beneath.allowed_access =
      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  beneath.parent_fd = root_fd;
  bool ok = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH,
                    &beneath, 0) == 0 &&
            syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  if (!ok) *error = Errno("cannot restrict the file system");
  close(ruleset);
  return ok;
}

// Everything not listed fails with EPERM; running another program or
// changing ids ends the process.
bool LoadSystemCallFilter(std::string* error) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == nullptr) {
    *error = "cannot make the system-call filter";
    return false;
  }
  const int allowed[] = {
      // Opening beneath the root (openat2 with RESOLVE_BENEATH; the kernel
      // and Landlock decide what), and reading what it opened.
      SCMP_SYS(openat2),
      SCMP_SYS(openat),
      SCMP_SYS(read),
      SCMP_SYS(pread64),
      SCMP_SYS(lseek),
      SCMP_SYS(fstat),
      SCMP_SYS(newfstatat),
      SCMP_SYS(statx),
      SCMP_SYS(fadvise64),
      SCMP_SYS(close),
      SCMP_SYS(fcntl),
      // The zip's pipe, the log, the stream's end to the front.
      SCMP_SYS(write),
      SCMP_SYS(writev),
      SCMP_SYS(poll),
      SCMP_SYS(ppoll),
      SCMP_SYS(sendmsg),
      SCMP_SYS(sendto),
      // The identity checks before each open (no change is possible).
      SCMP_SYS(getuid),
      SCMP_SYS(geteuid),
      SCMP_SYS(getgid),
      SCMP_SYS(getegid),
      SCMP_SYS(getgroups),
      SCMP_SYS(getpid),
      SCMP_SYS(gettid),
      // Memory.
      SCMP_SYS(brk),
      SCMP_SYS(munmap),
      SCMP_SYS(mremap),
      SCMP_SYS(madvise),
      SCMP_SYS(futex),
      // Time, signals and ending.
      SCMP_SYS(clock_gettime),
      SCMP_SYS(gettimeofday),
      SCMP_SYS(rt_sigaction),
      SCMP_SYS(rt_sigprocmask),
      SCMP_SYS(rt_sigreturn),
      SCMP_SYS(sigaltstack),
      SCMP_SYS(restart_syscall),
      SCMP_SYS(getrandom),
      SCMP_SYS(exit),
      SCMP_SYS(exit_group),
  };
  bool ok = true;
  for (int call : allowed) {
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0;
  }
  // Memory, never executable.
  ok = ok &&
       seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                        SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0 &&
       seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1,
                        SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0 &&
       // abort() signals itself.
       seccomp_rule_add(
           ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
           SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()), 0)) == 0;
#ifdef QUARN_SANITIZER_RUNTIME
  // The sanitizers probe whether memory is readable by writing it into a
  // pipe, and read their own maps.
  for (int call :
       {SCMP_SYS(pipe2), SCMP_SYS(pipe), SCMP_SYS(prctl), SCMP_SYS(getrlimit),
        SCMP_SYS(prlimit64), SCMP_SYS(sched_yield), SCMP_SYS(readlink)}) {
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0;
  }
#endif
  ok = ok && quarn::AddKillOnExecOrIdentityChange(ctx);
  ok = ok && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  if (!ok) *error = "cannot load the system-call filter";
  return ok;
}

}  // namespace

bool LockDown(int root_fd, std::string* error) {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    *error = Errno("cannot set no_new_privs");
    return false;
  }
  return RestrictFileSystem(root_fd, error) && LoadSystemCallFilter(error);
}

}  // namespace quarn_zip
