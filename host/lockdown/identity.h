// Giving up an identity for good: what every process the host starts under
// an account of its own does, in one place. The groups are cleared, the
// real, effective and saved ids all become the account's, and it is
// checked that they did and that root cannot be taken back.
#ifndef QUARN_HOST_LOCKDOWN_IDENTITY_H_
#define QUARN_HOST_LOCKDOWN_IDENTITY_H_

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "host/base/io.h"

namespace quarn_lockdown {

// Becomes uid:gid for good, `whose` naming the account in `*error` when it
// could not (the caller then must not run). uid 0 (or gid 0) is refused:
// an account of its own is never root.
inline bool DropIdentityForGood(uid_t uid, gid_t gid, const std::string& whose,
                                std::string* error) {
  if (uid == 0 || gid == 0) {
    *error = "the account of " + whose + " is root";
    return false;
  }
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    *error = quarn::Errno("cannot take on the account of " + whose);
    return false;
  }
  uid_t r, e, s;
  gid_t rg, eg, sg;
  if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0 || r != uid ||
      e != uid || s != uid || rg != gid || eg != gid || sg != gid ||
      getgroups(0, nullptr) != 0) {
    *error = "the ids of " + whose + " are not its account's";
    return false;
  }
  if (setuid(0) == 0 || seteuid(0) == 0) {
    *error = whose + " could take root back";
    return false;
  }
  return true;
}

}  // namespace quarn_lockdown

#endif  // QUARN_HOST_LOCKDOWN_IDENTITY_H_
