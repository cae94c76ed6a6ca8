#include "common/credentials.h"

#include <errno.h>
#include <unistd.h>

#include "common/error.h"
#include "common/log.h"
#include "common/quarn_common.h"
#include "qeld/credentials.h"
#include "qeld/user.h"

namespace qeldquarn {
namespace sdk {

// Logs the failed check with `reason` and the errno the failed call left.
#define QUARN_LOG_FAILED_CHECK(check, reason) \
  QUARN_LOG_ERR("Failed [%s], reason: %s", check, (reason).c_str())

Mutex& SDKMutex() {
  static Mutex mutex;
  return mutex;
}

SDKCredentials::SDKCredentials() : euid_(geteuid()), egid_(getegid()) {
  RecordUserName();
}

// Not a delegating constructor: a failed switch must leave no object behind
// whose destructor would then attempt a restore.
SDKCredentials::SDKCredentials(const std::string& user)
    : euid_(geteuid()), egid_(getegid()) {
  RecordUserName();
  AsUser(user);
}

void SDKCredentials::RecordUserName() {
  LockMutex lock(SDKMutex());
  QELDUserRecord* user_info = nullptr;
  if (0 > QELDUserGetByUID(euid_, &user_info) || !user_info) {
    const int saved_errno = errno;
    const std::string reason =
        "QELDUserGetByUID failed, err=" + std::to_string(QLIBCErrGet());
    errno = saved_errno;
    QUARN_LOG_FAILED_CHECK(
        "0 > QELDUserGetByUID(euid_, &user_info) || !user_info", reason);
    throw Error(Error::ERR_CREDENTIALS, reason);
  }
  username_ = user_info->name;
  QELDUserFree(user_info);
}

SDKCredentials::~SDKCredentials() {
  LockMutex lock(SDKMutex());
  if (geteuid() == euid_ && getegid() == egid_) return;
  try {
    if (!ResetCredentialsByName(username_, true)) {
      QUARN_LOG_FAILED_CHECK("!ResetCredentialsByName(username_)",
                             std::string());
    }
  } catch (...) {
    // Only the copy of the name can throw; the owner is not told either way.
  }
}

void SDKCredentials::AsUser(const std::string& user) {
  LockMutex lock(SDKMutex());
  std::string target_username = user;
  if (QLIBGroupIsAdminGroupMem(user.c_str(), 0) == 1) target_username = "root";
  if (!ResetCredentialsByName(target_username, true)) {
    QUARN_LOG_FAILED_CHECK("!ResetCredentialsByName(target_username)",
                           std::string());
    throw Error(Error::ERR_CREDENTIALS);
  }
}

}  // namespace sdk
}  // namespace qeldquarn
