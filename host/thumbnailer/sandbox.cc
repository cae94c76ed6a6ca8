#include "host/thumbnailer/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/base/io.h"
#include "host/base/seccomp_rules.h"
#include "host/lockdown/identity.h"

namespace quarn_thumbnailer {
namespace {

using quarn::Errno;

// The highest capability the kernel knows, for dropping the bounding set.
int LastCapability() {
  FILE* file = fopen("/proc/sys/kernel/cap_last_cap", "r");
  int last = CAP_LAST_CAP;
  if (file != nullptr) {
    if (fscanf(file, "%d", &last) != 1) last = CAP_LAST_CAP;
    fclose(file);
  }
  return last;
}

// Only root may: the bounding set keeps what a later exec could regain.
bool DropBoundingSet(std::string* error) {
  for (int cap = 0; cap <= LastCapability(); ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
      *error = Errno("cannot drop capability " + std::to_string(cap));
      return false;
    }
  }
  return true;
}

bool ClearCapabilities(std::string* error) {
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, data) != 0) {
    *error = Errno("cannot clear the capabilities");
    return false;
  }
  return true;
}

// Rights of later Landlock versions than this system's headers know.
constexpr uint64_t kAccessFsTruncate = 1ULL << 14;  // version 3
constexpr uint64_t kAccessFsIoctlDev = 1ULL << 15;  // version 5
constexpr uint64_t kAccessNetBindTcp = 1ULL << 0;   // version 4
constexpr uint64_t kAccessNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // version 6
constexpr uint64_t kScopeSignal = 1ULL << 1;

// The ruleset's attributes as of version 6; older kernels are given the
// part they know.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// No file may be opened, created or executed (nor, where the kernel can say
// so, a TCP port bound or reached, a signal sent out or an abstract socket
// reached): the ruleset handles every right it knows and grants none.
int RestrictFileSystem(std::string* error) {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0,
                     LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return 0;  // no Landlock in this kernel
  RulesetAttr attr = {};
  attr.handled_access_fs =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
      LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
      LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
      LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
      LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) attr.handled_access_fs |= kAccessFsTruncate;
  if (abi >= 5) attr.handled_access_fs |= kAccessFsIoctlDev;
  size_t size = sizeof(attr.handled_access_fs);
  if (abi >= 4) {
    attr.handled_access_net = kAccessNetBindTcp | kAccessNetConnectTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof(attr);
  }
  int ruleset =
      static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) {
    *error = Errno("cannot make the Landlock ruleset");
    return -1;
  }
  long status = syscall(SYS_landlock_restrict_self, ruleset, 0);
  close(ruleset);
  if (status != 0) {
    *error = Errno("cannot restrict the file system");
    return -1;
  }
  return static_cast<int>(abi);
}

// Everything not listed fails with EPERM; running another program or
// changing ids ends the process.
bool LoadSystemCallFilter(std::string* error) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == nullptr) {
    *error = "cannot make the system-call filter";
    return false;
  }
  struct Rule {
    int syscall;
    unsigned count;
    struct scmp_arg_cmp arg;
  };
  const pid_t self = getpid();
  const int allowed[] = {
      // Reading the descriptors it holds.
      SCMP_SYS(read),
      SCMP_SYS(readv),
      SCMP_SYS(pread64),
      SCMP_SYS(preadv),
      SCMP_SYS(preadv2),
      SCMP_SYS(lseek),
      SCMP_SYS(fstat),
      SCMP_SYS(close),
      SCMP_SYS(dup),
      SCMP_SYS(fcntl),
      // Its sockets: the queue and each request's reply socket.
      SCMP_SYS(recvmsg),
      SCMP_SYS(recvfrom),
      SCMP_SYS(sendmsg),
      SCMP_SYS(sendto),
      SCMP_SYS(poll),
      SCMP_SYS(ppoll),
      // Writing: the answer's memfd, the log on stderr.
      SCMP_SYS(write),
      SCMP_SYS(writev),
      SCMP_SYS(memfd_create),
      SCMP_SYS(ftruncate),
      // Memory.
      SCMP_SYS(brk),
      SCMP_SYS(munmap),
      SCMP_SYS(mremap),
      SCMP_SYS(madvise),
      // Threads of the image library, and their locks.
      SCMP_SYS(futex),
      SCMP_SYS(set_robust_list),
      SCMP_SYS(rseq),
      SCMP_SYS(sched_yield),
      SCMP_SYS(sched_getaffinity),
      SCMP_SYS(gettid),
      SCMP_SYS(getpid),
      // Time, and the alarm that ends a decode past its budget.
      SCMP_SYS(clock_gettime),
      SCMP_SYS(clock_getres),
      SCMP_SYS(clock_nanosleep),
      SCMP_SYS(nanosleep),
      SCMP_SYS(gettimeofday),
      SCMP_SYS(setitimer),
      SCMP_SYS(getitimer),
      // Signals and ending.
      SCMP_SYS(rt_sigaction),
      SCMP_SYS(rt_sigprocmask),
      SCMP_SYS(rt_sigreturn),
      SCMP_SYS(sigaltstack),
      SCMP_SYS(restart_syscall),
      SCMP_SYS(exit),
      SCMP_SYS(exit_group),
      // Harmless reads the C library makes.
      SCMP_SYS(getrandom),
      SCMP_SYS(sysinfo),
      SCMP_SYS(getuid),
      SCMP_SYS(geteuid),
      SCMP_SYS(getgid),
      SCMP_SYS(getegid),
  };
  bool ok = true;
  for (int call : allowed) {
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0;
  }
  const Rule conditional[] = {
      // Status of a descriptor, never of a path.
      {SCMP_SYS(newfstatat), 1,
       SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)},
      {SCMP_SYS(statx), 1,
       SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)},
      // Memory, never executable.
      {SCMP_SYS(mmap), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)},
      {SCMP_SYS(mprotect), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)},
      // Threads, never processes.
      {SCMP_SYS(clone), 1,
       SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)},
      // abort() signals itself. (The second datum of an equality is unused.)
      {SCMP_SYS(tgkill), 1,
       SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(self), 0)},
      // Thread names.
      {SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME, 0)},
      {SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_GET_NAME, 0)},
  };
  for (const Rule& rule : conditional) {
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, rule.syscall, rule.count,
                                rule.arg) == 0;
  }
#ifdef QUARN_SANITIZER_RUNTIME
  // The sanitizers probe whether memory is readable by writing it into a
  // pipe; without one every such check fails.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(pipe2), 0) == 0 &&
       seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(pipe), 0) == 0;
#endif
  // clone3's flags cannot be inspected: the C library falls back to clone.
  ok = ok &&
       seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  ok = ok && quarn::AddKillOnExecOrIdentityChange(ctx);
  ok = ok && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  if (!ok) *error = "cannot load the system-call filter";
  return ok;
}

}  // namespace

bool AddressSpaceLimitApplies() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

void CloseOtherDescriptors(int keep_a, int keep_b) {
  std::vector<int> keep;
  for (int fd : {keep_a, keep_b}) {
    if (fd >= 3) keep.push_back(fd);
  }
  std::sort(keep.begin(), keep.end());
  unsigned int from = 3;
  for (int fd : keep) {
    if (static_cast<unsigned int>(fd) > from) close_range(from, fd - 1, 0);
    from = static_cast<unsigned int>(fd) + 1;
  }
  close_range(from, ~0U, 0);
}

bool EnterSandbox(const SandboxOptions& options, SandboxReport* report,
                  std::string* error) {
  *report = SandboxReport();
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  if (options.address_space > 0 && AddressSpaceLimitApplies()) {
    struct rlimit as = {static_cast<rlim_t>(options.address_space),
                        static_cast<rlim_t>(options.address_space)};
    if (setrlimit(RLIMIT_AS, &as) != 0) {
      *error = Errno("cannot limit the address space");
      return false;
    }
  }
  if (geteuid() == 0) {
    if (options.uid == 0 || options.gid == 0) {
      *error = "the decoder account must not be root";
      return false;
    }
    if (!DropBoundingSet(error) ||
        !quarn_lockdown::DropIdentityForGood(options.uid, options.gid,
                                             "the decoder", error)) {
      return false;
    }
    report->switched_account = true;
  }
  if (!ClearCapabilities(error)) return false;
  // Set after the switch, which clears it.
  if (options.parent > 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != options.parent) _exit(0);
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    *error = Errno("cannot set no_new_privs");
    return false;
  }
  int abi = RestrictFileSystem(error);
  if (abi < 0) return false;
  report->landlock_abi = abi;
  return LoadSystemCallFilter(error);
}

}  // namespace quarn_thumbnailer
