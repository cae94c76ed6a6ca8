#include "host/lockdown/system_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/base/process_kinds.h"

namespace quarn_lockdown {
namespace {

// One rule of a list. The calls are named through libseccomp's headers
// (SCMP_SYS), which give each target's own number, or none where a target
// lacks the call: a rule for a call the target does not have is left out.
// So the lists name the calls of every target, such as the 32-bit ones'
// mmap2 and setuid32 beside mmap and setuid.
enum class Action { kAllow, kRefuse, kKill };
struct Rule {
  int call;
  Action action;
  int error;  // kRefuse's errno
  // At most one condition on an argument.
  bool conditional;
  unsigned arg;
  scmp_compare op;
  scmp_datum_t datum_a;
  scmp_datum_t datum_b;
  bool datum_is_own_pid;  // datum_a is the loading process's pid
};

constexpr Rule Allow(int call) {
  return {call, Action::kAllow, 0, false, 0, SCMP_CMP_EQ, 0, 0, false};
}
constexpr Rule AllowIf(int call, unsigned arg, scmp_compare op, scmp_datum_t a,
                       scmp_datum_t b = 0) {
  return {call, Action::kAllow, 0, true, arg, op, a, b, false};
}
// The call only with argument `arg` equal to the process's own pid.
constexpr Rule AllowOnSelf(int call, unsigned arg) {
  return {call, Action::kAllow, 0, true, arg, SCMP_CMP_EQ, 0, 0, true};
}
constexpr Rule Refuse(int call, int error) {
  return {call, Action::kRefuse, error, false, 0, SCMP_CMP_EQ, 0, 0, false};
}
constexpr Rule RefuseIf(int call, int error, unsigned arg, scmp_compare op,
                        scmp_datum_t a, scmp_datum_t b = 0) {
  return {call, Action::kRefuse, error, true, arg, op, a, b, false};
}
constexpr Rule Kill(int call) {
  return {call, Action::kKill, 0, false, 0, SCMP_CMP_EQ, 0, 0, false};
}

// Every list: what none of the host's locked-down processes ever does,
// root's among them: tracing another process or taking its descriptors,
// mounting, loading code into the kernel, the kernel's administration, or
// a way around Landlock or the filter itself (open_by_handle_at opens any
// file by its handle with CAP_DAC_READ_SEARCH; io_uring makes calls no
// filter sees).
constexpr Rule kBase[] = {
    Kill(SCMP_SYS(ptrace)),
    Kill(SCMP_SYS(process_vm_readv)),
    Kill(SCMP_SYS(process_vm_writev)),
    Kill(SCMP_SYS(pidfd_getfd)),
    Kill(SCMP_SYS(mount)),
    Kill(SCMP_SYS(umount2)),
    Kill(SCMP_SYS(fsopen)),
    Kill(SCMP_SYS(fsconfig)),
    Kill(SCMP_SYS(fsmount)),
    Kill(SCMP_SYS(fspick)),
    Kill(SCMP_SYS(move_mount)),
    Kill(SCMP_SYS(open_tree)),
    Kill(SCMP_SYS(mount_setattr)),
    Kill(SCMP_SYS(pivot_root)),
    Kill(SCMP_SYS(chroot)),
    Kill(SCMP_SYS(unshare)),
    Kill(SCMP_SYS(setns)),
    Kill(SCMP_SYS(bpf)),
    Kill(SCMP_SYS(perf_event_open)),
    Kill(SCMP_SYS(kexec_load)),
    Kill(SCMP_SYS(kexec_file_load)),
    Kill(SCMP_SYS(init_module)),
    Kill(SCMP_SYS(finit_module)),
    Kill(SCMP_SYS(delete_module)),
    Kill(SCMP_SYS(reboot)),
    Kill(SCMP_SYS(swapon)),
    Kill(SCMP_SYS(swapoff)),
    Kill(SCMP_SYS(fanotify_init)),
    Kill(SCMP_SYS(open_by_handle_at)),
    Kill(SCMP_SYS(name_to_handle_at)),
    Kill(SCMP_SYS(userfaultfd)),
    Kill(SCMP_SYS(io_uring_setup)),
    Kill(SCMP_SYS(io_uring_enter)),
    Kill(SCMP_SYS(io_uring_register)),
};

// Every list but the login process's: running a program or changing ids
// would undo the lockdown, and none of these processes holds keys.
constexpr Rule kKeepsItsIdentity[] = {
    Kill(SCMP_SYS(execve)),      Kill(SCMP_SYS(execveat)),
    Kill(SCMP_SYS(setuid)),      Kill(SCMP_SYS(setgid)),
    Kill(SCMP_SYS(setreuid)),    Kill(SCMP_SYS(setregid)),
    Kill(SCMP_SYS(setresuid)),   Kill(SCMP_SYS(setresgid)),
    Kill(SCMP_SYS(setgroups)),   Kill(SCMP_SYS(setfsuid)),
    Kill(SCMP_SYS(setfsgid)),    Kill(SCMP_SYS(setuid32)),
    Kill(SCMP_SYS(setgid32)),    Kill(SCMP_SYS(setreuid32)),
    Kill(SCMP_SYS(setregid32)),  Kill(SCMP_SYS(setresuid32)),
    Kill(SCMP_SYS(setresgid32)), Kill(SCMP_SYS(setgroups32)),
    Kill(SCMP_SYS(setfsuid32)),  Kill(SCMP_SYS(setfsgid32)),
    Kill(SCMP_SYS(capset)),      Kill(SCMP_SYS(keyctl)),
    Kill(SCMP_SYS(add_key)),     Kill(SCMP_SYS(request_key)),
};

// Every list that allows only what it names: reading and writing what the
// process holds, memory (never executable), time, signals, ending.
constexpr Rule kMinimal[] = {
    Allow(SCMP_SYS(read)),
    Allow(SCMP_SYS(pread64)),
    Allow(SCMP_SYS(lseek)),
    Allow(SCMP_SYS(_llseek)),
    Allow(SCMP_SYS(fstat)),
    Allow(SCMP_SYS(fstat64)),
    Allow(SCMP_SYS(close)),
    Allow(SCMP_SYS(fcntl)),
    Allow(SCMP_SYS(fcntl64)),
    Allow(SCMP_SYS(write)),
    Allow(SCMP_SYS(writev)),
    Allow(SCMP_SYS(poll)),
    Allow(SCMP_SYS(ppoll)),
    Allow(SCMP_SYS(ppoll_time64)),
    Allow(SCMP_SYS(sendmsg)),
    Allow(SCMP_SYS(sendto)),
    Allow(SCMP_SYS(brk)),
    Allow(SCMP_SYS(munmap)),
    Allow(SCMP_SYS(mremap)),
    Allow(SCMP_SYS(madvise)),
    Allow(SCMP_SYS(futex)),
    Allow(SCMP_SYS(futex_time64)),
    AllowIf(SCMP_SYS(mmap), 2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0),
    AllowIf(SCMP_SYS(mmap2), 2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0),
    AllowIf(SCMP_SYS(mprotect), 2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0),
    Allow(SCMP_SYS(getpid)),
    Allow(SCMP_SYS(gettid)),
    Allow(SCMP_SYS(getuid)),
    Allow(SCMP_SYS(geteuid)),
    Allow(SCMP_SYS(getgid)),
    Allow(SCMP_SYS(getegid)),
    Allow(SCMP_SYS(getuid32)),
    Allow(SCMP_SYS(geteuid32)),
    Allow(SCMP_SYS(getgid32)),
    Allow(SCMP_SYS(getegid32)),
    Allow(SCMP_SYS(getrandom)),
    Allow(SCMP_SYS(clock_gettime)),
    Allow(SCMP_SYS(clock_gettime64)),
    Allow(SCMP_SYS(gettimeofday)),
    Allow(SCMP_SYS(rt_sigaction)),
    Allow(SCMP_SYS(rt_sigprocmask)),
    Allow(SCMP_SYS(rt_sigreturn)),
    Allow(SCMP_SYS(sigreturn)),
    Allow(SCMP_SYS(sigaltstack)),
    Allow(SCMP_SYS(restart_syscall)),
    // abort() signals itself.
    AllowOnSelf(SCMP_SYS(tgkill), 0),
    Allow(SCMP_SYS(exit)),
    Allow(SCMP_SYS(exit_group)),
};

// A decoder: the descriptors it is handed, its queue and reply sockets,
// memfds for large answers, the image library's threads, and the alarm
// that ends a decode past its budget. No path is ever opened or looked at.
constexpr Rule kDecoder[] = {
    Allow(SCMP_SYS(readv)),
    Allow(SCMP_SYS(preadv)),
    Allow(SCMP_SYS(preadv2)),
    Allow(SCMP_SYS(dup)),
    Allow(SCMP_SYS(recvmsg)),
    Allow(SCMP_SYS(recvfrom)),
    Allow(SCMP_SYS(memfd_create)),
    Allow(SCMP_SYS(ftruncate)),
    // Status of a descriptor, never of a path.
    AllowIf(SCMP_SYS(newfstatat), 3, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH,
            AT_EMPTY_PATH),
    AllowIf(SCMP_SYS(fstatat64), 3, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH,
            AT_EMPTY_PATH),
    AllowIf(SCMP_SYS(statx), 2, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH,
            AT_EMPTY_PATH),
    // Threads, never processes; clone3's flags cannot be inspected, and
    // the C library falls back to clone when it is missing.
    AllowIf(SCMP_SYS(clone), 0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD),
    Refuse(SCMP_SYS(clone3), ENOSYS),
    Allow(SCMP_SYS(set_robust_list)),
    Allow(SCMP_SYS(rseq)),
    Allow(SCMP_SYS(sched_yield)),
    Allow(SCMP_SYS(sched_getaffinity)),
    AllowIf(SCMP_SYS(prctl), 0, SCMP_CMP_EQ, PR_SET_NAME),
    AllowIf(SCMP_SYS(prctl), 0, SCMP_CMP_EQ, PR_GET_NAME),
    Allow(SCMP_SYS(clock_getres)),
    Allow(SCMP_SYS(clock_getres_time64)),
    Allow(SCMP_SYS(clock_nanosleep)),
    Allow(SCMP_SYS(clock_nanosleep_time64)),
    Allow(SCMP_SYS(nanosleep)),
    Allow(SCMP_SYS(setitimer)),
    Allow(SCMP_SYS(getitimer)),
    Allow(SCMP_SYS(sysinfo)),
};

// The zip writer: opening beneath the share root (openat2 with
// RESOLVE_BENEATH; the kernel, as the user, and Landlock decide what),
// and the identity checks before each open.
constexpr Rule kZipWriter[] = {
    Allow(SCMP_SYS(openat2)),      Allow(SCMP_SYS(openat)),
    Allow(SCMP_SYS(newfstatat)),   Allow(SCMP_SYS(fstatat64)),
    Allow(SCMP_SYS(statx)),        Allow(SCMP_SYS(fadvise64)),
    Allow(SCMP_SYS(fadvise64_64)), Allow(SCMP_SYS(arm_fadvise64_64)),
    Allow(SCMP_SYS(getgroups)),    Allow(SCMP_SYS(getgroups32)),
};

// The services allow what they do not name; beyond the base they keep to
// Unix sockets (syslog; the indexer's queue).
constexpr Rule kService[] = {
    RefuseIf(SCMP_SYS(socket), EAFNOSUPPORT, 0, SCMP_CMP_NE, AF_UNIX),
};

// The login process runs as root whatever PAM's modules do to check a
// password and an account: read any file, reach any address (a directory
// service), run a helper (the password checker some systems run even for
// root, pam_exec's program: each under this same filter), give up its ids
// for a while to read a user's file, keep a key. Beyond the base it is
// kept from root's administration of the machine, which no module does
// in those stages.
constexpr Rule kLogin[] = {
    Kill(SCMP_SYS(iopl)),
    Kill(SCMP_SYS(ioperm)),
    Kill(SCMP_SYS(settimeofday)),
    Kill(SCMP_SYS(clock_settime)),
    Kill(SCMP_SYS(clock_settime64)),
    Kill(SCMP_SYS(clock_adjtime)),
    Kill(SCMP_SYS(clock_adjtime64)),
    Kill(SCMP_SYS(adjtimex)),
    Kill(SCMP_SYS(sethostname)),
    Kill(SCMP_SYS(setdomainname)),
    Kill(SCMP_SYS(acct)),
    Kill(SCMP_SYS(syslog)),
    Kill(SCMP_SYS(quotactl)),
    Kill(SCMP_SYS(quotactl_fd)),
    Kill(SCMP_SYS(vhangup)),
    Kill(SCMP_SYS(uselib)),
};

#ifdef QUARN_SANITIZER_RUNTIME
// The sanitizers probe whether memory is readable by writing it into a
// pipe, and look at their own limits and maps.
constexpr Rule kSanitizers[] = {
    Allow(SCMP_SYS(pipe2)),       Allow(SCMP_SYS(pipe)),
    Allow(SCMP_SYS(prctl)),       Allow(SCMP_SYS(getrlimit)),
    Allow(SCMP_SYS(prlimit64)),   Allow(SCMP_SYS(ugetrlimit)),
    Allow(SCMP_SYS(sched_yield)), Allow(SCMP_SYS(readlink)),
};
#endif

struct Part {
  const Rule* rules;
  size_t count;
};
template <size_t N>
constexpr Part PartOf(const Rule (&rules)[N]) {
  return {rules, N};
}

struct ListRules {
  bool allow_unnamed;  // what no rule names is allowed (else EPERM)
  Part parts[5];       // the base first; empty parts at the end
};

ListRules RulesOf(SystemCallList list) {
  switch (list) {
    case SystemCallList::kNone:
      break;
    case SystemCallList::kDecoder:
      return {false,
              {PartOf(kBase), PartOf(kKeepsItsIdentity), PartOf(kMinimal),
               PartOf(kDecoder),
#ifdef QUARN_SANITIZER_RUNTIME
               PartOf(kSanitizers)
#endif
              }};
    case SystemCallList::kZipWriter:
      return {false,
              {PartOf(kBase), PartOf(kKeepsItsIdentity), PartOf(kMinimal),
               PartOf(kZipWriter),
#ifdef QUARN_SANITIZER_RUNTIME
               PartOf(kSanitizers)
#endif
              }};
    case SystemCallList::kService:
      return {true,
              {PartOf(kBase), PartOf(kKeepsItsIdentity), PartOf(kService)}};
    case SystemCallList::kLogin:
      return {true, {PartOf(kBase), PartOf(kLogin)}};
  }
  return {true, {}};
}

// The filter's stages: made with the action for what no rule names, each
// rule added, loaded.
scmp_filter_ctx MakeFilter(bool allow_unnamed) {
  return seccomp_init(allow_unnamed ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(EPERM));
}

bool AddRule(scmp_filter_ctx ctx, const Rule& rule, pid_t self) {
  const uint32_t action =
      rule.action == Action::kAllow ? SCMP_ACT_ALLOW
      : rule.action == Action::kKill
          ? SCMP_ACT_KILL_PROCESS
          : SCMP_ACT_ERRNO(static_cast<uint16_t>(rule.error));
  if (!rule.conditional) {
    return seccomp_rule_add(ctx, action, rule.call, 0) == 0;
  }
  struct scmp_arg_cmp cmp = {
      rule.arg, rule.op,
      rule.datum_is_own_pid ? static_cast<scmp_datum_t>(self) : rule.datum_a,
      rule.datum_b};
  return seccomp_rule_add_array(ctx, action, rule.call, 1, &cmp) == 0;
}

bool AddRules(scmp_filter_ctx ctx, const ListRules& rules, std::string* error) {
  const pid_t self = getpid();
  for (const Part& part : rules.parts) {
    for (size_t i = 0; i < part.count; ++i) {
      if (!AddRule(ctx, part.rules[i], self)) {
        char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE,
                                                      part.rules[i].call);
        *error = std::string("cannot add the system-call rule for ") +
                 (name != nullptr ? name : std::to_string(part.rules[i].call));
        free(name);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

const char* SystemCallListName(SystemCallList list) {
  switch (list) {
    case SystemCallList::kNone:
      return "-";
    case SystemCallList::kDecoder:
      return "decoder";
    case SystemCallList::kZipWriter:
      return "zip writer";
    case SystemCallList::kService:
      return "service";
    case SystemCallList::kLogin:
      return "login";
  }
  return "?";
}

bool LoadSystemCallList(SystemCallList list, std::string* error) {
  if (list == SystemCallList::kNone) return true;
  const ListRules rules = RulesOf(list);
  scmp_filter_ctx ctx = MakeFilter(rules.allow_unnamed);
  if (ctx == nullptr) {
    *error = "cannot make the system-call filter";
    return false;
  }
  bool ok = AddRules(ctx, rules, error);
  if (ok && seccomp_load(ctx) != 0) {
    *error = "cannot load the system-call filter";
    ok = false;
  }
  seccomp_release(ctx);
  return ok;
}

bool LoadKindsSystemCallList(const char* kind, std::string* error) {
  const quarn::ProcessKind* row = quarn::FindProcessKind(kind);
  if (row == nullptr) {
    *error = std::string("no process kind ") + kind;
    return false;
  }
  return LoadSystemCallList(row->lockdown.seccomp, error);
}

}  // namespace quarn_lockdown
