// A process locking itself down as its row in the table of process kinds
// says: no_new_privs, not dumpable, a hard core limit of 0, its Landlock
// rules and its system-call list, in that order, each only where the row
// asks for it. Called once the process has its account for good (a change
// of ids after it would undo the dumpable flag, and the filter refuses it).
#ifndef QUARN_HOST_LOCKDOWN_KIND_H_
#define QUARN_HOST_LOCKDOWN_KIND_H_

#include <string>

#include "host/lockdown/landlock.h"

namespace quarn_lockdown {

// The row's flags alone: no_new_privs, not dumpable, a hard core limit of
// 0, each only where the row asks for it. For the start of a kind before
// its exec (no_new_privs and the core limit outlive the exec) and first
// thing in its program (the exec makes it dumpable again), ahead of the
// rest of its lockdown. False, with `*error`, when a step failed or there
// is no such row.
bool ApplyKindsFlags(const char* kind, std::string* error);

// The row's flags, then its Landlock rules and its system-call list.
// `rules` are what the process may reach, given exactly when its row has
// Landlock rules; `outcome` says what the kernel made of them. False, with
// `*error`, when a step failed or the call is out of step with the row:
// the caller then must not go on.
bool LockDownAsKind(const char* kind, const LandlockRules* rules,
                    LandlockOutcome* outcome, std::string* error);

}  // namespace quarn_lockdown

#endif  // QUARN_HOST_LOCKDOWN_KIND_H_
