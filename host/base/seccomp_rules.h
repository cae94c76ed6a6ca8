// What no locked-down process of the host may do, whatever else its
// system-call filter allows: start a program, trace one, or change its
// identity. Shared so that every filter refuses the same calls.
#ifndef QUARN_HOST_BASE_SECCOMP_RULES_H_
#define QUARN_HOST_BASE_SECCOMP_RULES_H_

#include <seccomp.h>

namespace quarn {

// Adds rules to `ctx` that end the process on any of those calls. False
// when a rule could not be added.
inline bool AddKillOnExecOrIdentityChange(scmp_filter_ctx ctx) {
  for (int call :
       {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(ptrace),
        SCMP_SYS(setuid), SCMP_SYS(setgid), SCMP_SYS(setreuid),
        SCMP_SYS(setregid), SCMP_SYS(setresuid), SCMP_SYS(setresgid),
        SCMP_SYS(setgroups), SCMP_SYS(setfsuid), SCMP_SYS(setfsgid)}) {
    if (seccomp_rule_add(ctx, SCMP_ACT_KILL_PROCESS, call, 0) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace quarn

#endif  // QUARN_HOST_BASE_SECCOMP_RULES_H_
