// The user database calls of the platform, backed by the system's.
#include "qeld/user.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qeld/env.h"
#include "system.h"

namespace qeld {
namespace internal {
namespace {

// Holds errno values and QELD_ERR_* codes alike, one per thread, apart from errno itself.
thread_local int t_last_error = 0;

size_t InitialBufferSize(int name) {
  // sysconf gives -1 when the system names no limit; 1024 is then only a first guess that
  // RunLookup doubles on ERANGE.
  long size = sysconf(name);
  return size > 0 ? static_cast<size_t>(size) : 1024;
}

// Runs a reentrant lookup, growing the buffer while it is too small.
template <typename Lookup>
int RunLookup(Lookup lookup, PasswdEntry* entry) {
  entry->buffer.resize(InitialBufferSize(_SC_GETPW_R_SIZE_MAX));
  for (;;) {
    struct passwd* result = nullptr;
    int rc =
        lookup(&entry->pw, entry->buffer.data(), entry->buffer.size(), &result);
    // The cap ends the loop: from 1024, fourteen doublings reach 16 MiB, and an ERANGE at that
    // size is returned to the caller as an error.
    if (rc == ERANGE && entry->buffer.size() < (1u << 24)) {
      entry->buffer.resize(entry->buffer.size() * 2);
      continue;
    }
    // The result pointer decides, not rc: a missing account usually gives rc 0 with a null result.
    if (result != nullptr) return 0;
    // Some backends report "not found" as ENOENT or ESRCH.
    return rc == 0 || rc == ENOENT || rc == ESRCH ? QELD_ERR_NO_SUCH_USER : rc;
  }
}

}  // namespace

void SetLastError(int error) { t_last_error = error; }

int ReadUserByUID(uid_t uid, PasswdEntry* entry) {
  return RunLookup(
      [uid](struct passwd* pw, char* buf, size_t size, struct passwd** out) {
        return getpwuid_r(uid, pw, buf, size, out);
      },
      entry);
}

int ReadUserByName(const std::string& name, PasswdEntry* entry) {
  return RunLookup(
      [&name](struct passwd* pw, char* buf, size_t size, struct passwd** out) {
        return getpwnam_r(name.c_str(), pw, buf, size, out);
      },
      entry);
}

int ReadGroupList(const std::string& name, gid_t primary,
                  std::vector<gid_t>* groups) {
  int count = 32;
  // With 40 groups the first call fails at 32 and sets `wanted` to 40, and the second fits. Where
  // `wanted` is not raised, the size doubles instead, up to 4096 on the eighth try.
  for (int attempt = 0; attempt < 8; ++attempt) {
    groups->resize(static_cast<size_t>(count));
    int wanted = count;
    if (getgrouplist(name.c_str(), primary, groups->data(), &wanted) >= 0) {
      groups->resize(static_cast<size_t>(wanted));
      return 0;
    }
    // Too small: `wanted` now holds the size needed.
    count = wanted > count ? wanted : count * 2;
  }
  return ENOMEM;
}

int ReadGroupId(const std::string& name, gid_t* gid) {
  std::vector<char> buffer(1024);
  for (;;) {
    struct group entry;
    struct group* result = nullptr;
    int rc =
        getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (result != nullptr) {
      *gid = entry.gr_gid;
      return 0;
    }
    return rc == 0 || rc == ENOENT || rc == ESRCH ? QELD_ERR_NO_SUCH_GROUP : rc;
  }
}

int SystemUserNameByUID(uid_t uid, std::string* name, int* error) {
  PasswdEntry entry;
  int rc = LookUpUserByUID(uid, &entry);
  if (rc != 0) {
    *error = rc;
    // QELD_ERR_NO_SUCH_USER is not an errno value, so it reaches the caller through `*error`
    // alone.
    if (rc != QELD_ERR_NO_SUCH_USER) errno = rc;
    return -1;
  }
  *name = entry.pw.pw_name;
  *error = 0;
  return 0;
}

}  // namespace internal

// Returns the code directly instead of storing it for QLIBCErrGet(); the outputs are written only
// on success.
int LookUpAccountIds(const std::string& name, uid_t* uid, gid_t* gid) {
  internal::PasswdEntry entry;
  int rc = internal::LookUpUserByName(name, &entry);
  if (rc != 0) return rc;
  *uid = entry.pw.pw_uid;
  *gid = entry.pw.pw_gid;
  return 0;
}

}  // namespace qeld

extern "C" {

int QELDUserGetByUID(uid_t uid, QELDUserRecord** record) {
  using qeld::internal::SetLastError;
  if (record == nullptr) {
    SetLastError(EINVAL);
    return -1;
  }
  std::string name;
  int error = 0;
  if (qeld::CurrentEnv()->GetUserNameByUID(uid, &name, &error) < 0) {
    SetLastError(error);
    return -1;
  }
  // The scripted environment only names the account; the rest comes from
  // the database when it agrees.
  qeld::internal::PasswdEntry entry;
  // This lookup bypasses the Env, so a scripted name may be absent from the database or belong to
  // another uid. The record then gets gid -1 and empty home and shell strings.
  bool have_entry = qeld::internal::LookUpUserByName(name, &entry) == 0 &&
                    entry.pw.pw_uid == uid;
  // Zeroed, so that QELDUserFree can release a half-filled record when one of the strdup calls
  // fails.
  auto* out = static_cast<QELDUserRecord*>(calloc(1, sizeof(QELDUserRecord)));
  if (out == nullptr) {
    SetLastError(ENOMEM);
    return -1;
  }
  out->name = strdup(name.c_str());
  out->uid = uid;
  out->gid = have_entry ? entry.pw.pw_gid : static_cast<gid_t>(-1);
  out->home = strdup(have_entry ? entry.pw.pw_dir : "");
  out->shell = strdup(have_entry ? entry.pw.pw_shell : "");
  if (out->name == nullptr || out->home == nullptr || out->shell == nullptr) {
    QELDUserFree(out);
    SetLastError(ENOMEM);
    return -1;
  }
  // Success clears the thread's last error, and `*record` is set only here, so a failed call
  // leaves the caller's pointer unchanged.
  SetLastError(0);
  *record = out;
  return 0;
}

void QELDUserFree(QELDUserRecord* record) {
  if (record == nullptr) return;
  free(record->name);
  free(record->home);
  free(record->shell);
  free(record);
}

int QLIBCErrGet(void) { return qeld::internal::t_last_error; }

}  // extern "C"
