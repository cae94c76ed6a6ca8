// The administrators' group test and the effective identity switch, backed
// by the system's user database and set*id calls.
#include <errno.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>

#include "qeld/user.h"
#include "system.h"

namespace qeld {
namespace internal {
namespace {

constexpr char kAdminGroup[] = "administrators";

struct Identity {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  std::vector<gid_t> groups;  // sorted, without duplicates
};

void Normalize(std::vector<gid_t>* groups) {
  std::sort(groups->begin(), groups->end());
  groups->erase(std::unique(groups->begin(), groups->end()), groups->end());
}

bool ReadIdentity(Identity* identity) {
  if (getresuid(&identity->ruid, &identity->euid, &identity->suid) != 0 ||
      getresgid(&identity->rgid, &identity->egid, &identity->sgid) != 0) {
    return false;
  }
  int count = getgroups(0, nullptr);
  if (count < 0) return false;
  identity->groups.resize(static_cast<size_t>(count));
  count = getgroups(count, identity->groups.data());
  if (count < 0) return false;
  identity->groups.resize(static_cast<size_t>(count));
  Normalize(&identity->groups);
  return true;
}

// Puts back the identity read before a switch began; keeps the errno of
// the failure that made it necessary.
void Restore(const Identity& before) {
  int saved_errno = errno;
  if (seteuid(0) == 0) {
    setgroups(before.groups.size(), before.groups.data());
    setegid(before.egid);
    seteuid(before.euid);
  }
  errno = saved_errno;
}

}  // namespace

int SystemIsAdminGroupMember(const std::string& name) {
  int saved_errno = errno;
  PasswdEntry user;
  int rc = LookUpUserByName(name, &user);
  if (rc != 0) {
    SetLastError(rc);
    return -1;
  }
  gid_t admin_gid = 0;
  rc = LookUpGroupId(kAdminGroup, &admin_gid);
  if (rc == QELD_ERR_NO_SUCH_GROUP) {
    errno = saved_errno;
    return 0;
  }
  if (rc != 0) {
    SetLastError(rc);
    return -1;
  }
  std::vector<gid_t> groups;
  rc = GroupListOf(name, user.pw.pw_gid, &groups);
  if (rc != 0) {
    SetLastError(rc);
    return -1;
  }
  errno = saved_errno;
  return user.pw.pw_gid == admin_gid || std::find(groups.begin(), groups.end(),
                                                  admin_gid) != groups.end()
             ? 1
             : 0;
}

bool SystemResetCredentials(const std::string& name) {
  PasswdEntry user;
  int rc = LookUpUserByName(name, &user);
  if (rc != 0) {
    SetLastError(rc);
    errno = rc == QELD_ERR_NO_SUCH_USER ? ENOENT : rc;
    return false;
  }
  const uid_t uid = user.pw.pw_uid;
  const gid_t gid = user.pw.pw_gid;
  std::vector<gid_t> groups;
  rc = GroupListOf(name, gid, &groups);
  if (rc != 0) {
    SetLastError(rc);
    errno = rc;
    return false;
  }
  Normalize(&groups);

  Identity before;
  if (!ReadIdentity(&before)) return false;
  if (before.euid == uid && before.egid == gid && before.groups == groups) {
    return true;  // already in force: nothing that needs privilege
  }

  // Groups and ids may only be changed as root; an ordinary effective id
  // gets there through the saved one.
  if (before.euid != 0 && seteuid(0) != 0) return false;
  if (setgroups(groups.size(), groups.data()) != 0 || setegid(gid) != 0 ||
      seteuid(uid) != 0) {
    Restore(before);
    return false;
  }
  Identity after;
  if (!ReadIdentity(&after)) {
    Restore(before);
    return false;
  }
  if (after.euid != uid || after.egid != gid || after.groups != groups ||
      after.ruid != before.ruid || after.suid != before.suid ||
      after.rgid != before.rgid || after.sgid != before.sgid) {
    errno = EPERM;
    Restore(before);
    return false;
  }
  return true;
}

}  // namespace internal
}  // namespace qeld
