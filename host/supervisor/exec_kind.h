// The start of a kind of process that is a program of its own, in the
// child after the supervisor's fork: it keeps only the descriptors its row
// in the table of process kinds (host/base/process_kinds.h) names, gives up its
// identity for good, and execs its program (found beside the running one). The
// program takes its settings from its command line and its descriptors from 3
// on, in the order given.
#ifndef QUARN_HOST_SUPERVISOR_EXEC_KIND_H_
#define QUARN_HOST_SUPERVISOR_EXEC_KIND_H_

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "host/base/process_kinds.h"

namespace quarn_supervisor {

// Exits with status 127 when it could not (a line on stderr says why). As
// root, a kind that runs as its service account takes uid:gid for good
// (groups cleared), keeping only the capabilities its row names; a kind
// that runs as the starter keeps the starter's identity. Then the row's
// flags (quarn_lockdown::ApplyKindsFlags), of which no_new_privs and the
// core limit outlive the exec. The
// parent-death signal (SIGTERM) is set after the change of ids. The signal
// mask is kept across the exec. The exec makes the process dumpable again:
// the program makes itself not dumpable first thing (NotDumpableChild).
// `fds` are the row's handed descriptors, in its order, and as many (-1
// for one an option did not call for). Its environment is what the row
// takes of this process's (KindEnvironment), read after the change of ids.
struct ExecKindOptions {
  std::string program;  // its program's path; empty: beside this one
  // One of `fds`: a failure is said on it (without a line's end) rather
  // than on stderr. nullptr: stderr.
  const int* say_on = nullptr;
  int failure_status = 127;  // the exit status of a failure
};
[[noreturn]] void ExecKind(const char* kind, std::initializer_list<int*> fds,
                           const std::vector<std::string>& args, uid_t uid,
                           gid_t gid, const ExecKindOptions& options = {});

// What ExecKind does to the identity, for a process that becomes a kind
// itself (the index command's walk): as root, a kind that runs as its
// service account takes uid:gid for good keeping only its row's
// capabilities (ambient too, so that an exec keeps them); otherwise
// nothing. False, with `*error`, when a step failed.
bool TakeKindsIdentity(const quarn::ProcessKind& row, uid_t uid, gid_t gid,
                       std::string* error);

// In the exec'd program: named `name` (its kind), with its row's flags
// again (not dumpable, for the kinds whose row says so), and still
// the child of `parent` (false when the supervisor is gone already: the
// program then ends).
bool NotDumpableChild(pid_t parent, const char* name);

}  // namespace quarn_supervisor

#endif  // QUARN_HOST_SUPERVISOR_EXEC_KIND_H_
