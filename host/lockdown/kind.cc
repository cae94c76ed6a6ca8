/*
 * Turns a row of the process-kind table into restrictions on the calling process. Both entry
 * points find the row by name and share ApplyFlags; LockDownAsKind goes on to Landlock and then
 * the system-call list. Steps already taken stay in force when a later one fails.
 */
#include "host/lockdown/kind.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include "host/base/io.h"
#include "host/base/process_kinds.h"
#include "host/lockdown/system_calls.h"

namespace quarn_lockdown {

namespace {

bool ApplyFlags(const quarn::ProcessKind& row, std::string* error) {
  const unsigned flags = row.lockdown.flags;
  if (flags & quarn::kNoCore) {
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) {
      *error = quarn::Errno("cannot set a core limit of 0");
      return false;
    }
  }
  if ((flags & quarn::kNotDumpable) &&
      prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    *error = quarn::Errno("cannot make the process not dumpable");
    return false;
  }
  if ((flags & quarn::kNoNewPrivs) &&
      prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    *error = quarn::Errno("cannot set no_new_privs");
    return false;
  }
  return true;
}

}  // namespace

bool ApplyKindsFlags(const char* kind, std::string* error) {
  const quarn::ProcessKind* row = quarn::FindProcessKind(kind);
  if (row == nullptr) {
    *error = std::string("no process kind ") + kind;
    return false;
  }
  return ApplyFlags(*row, error);
}

bool LockDownAsKind(const char* kind, const LandlockRules* rules,
                    LandlockOutcome* outcome, std::string* error) {
  *outcome = LandlockOutcome();
  const quarn::ProcessKind* row = quarn::FindProcessKind(kind);
  // Rules must be given exactly when the row has Landlock; either mismatch is refused before
  // anything is applied.
  if (row == nullptr ||
      (row->lockdown.landlock != nullptr) != (rules != nullptr)) {
    *error = std::string(kind) + " is not locked down as its row says";
    return false;
  }
  // The flags come first because, without no_new_privs or CAP_SYS_ADMIN, the kernel refuses both
  // Landlock and a seccomp filter. The filter comes last, as it could refuse calls the earlier
  // steps make.
  if (!ApplyFlags(*row, error)) return false;
  if (rules != nullptr && !ApplyLandlock(*rules, outcome, error)) return false;
  return LoadSystemCallList(row->lockdown.seccomp, error);
}

}  // namespace quarn_lockdown
