// Acting as a user: a scoped switch of the process's effective identity to
// the login user (or to "root" for an administrator), and the one lock that
// serialises user lookups, switches and restores.
#ifndef QUARN_COMMON_CREDENTIALS_H_
#define QUARN_COMMON_CREDENTIALS_H_

#include <sys/types.h>

#include <string>

#include "common/mutex.h"

namespace qeldquarn {
namespace sdk {

// The process-wide lock; the same object on every call.
Mutex& SDKMutex();

// Records the effective identity in force at construction and restores it
// at destruction when something changed it. The identity belongs to the
// whole process, so at most one of these may be switched at a time.
class SDKCredentials {
 public:
  // Records only. Throws Error 503 when the current user cannot be looked up.
  SDKCredentials();
  // Records, then switches to `user`'s account (Error 503 on failure).
  explicit SDKCredentials(const std::string& user);
  ~SDKCredentials();
  SDKCredentials(const SDKCredentials&) = delete;
  SDKCredentials& operator=(const SDKCredentials&) = delete;

  // Switches to `user`'s account, or to "root" when `user` is an
  // administrator. Throws Error 503 when the switch fails.
  void AsUser(const std::string& user);

 private:
  void RecordUserName();

  uid_t euid_;
  gid_t egid_;
  std::string username_;
};

}  // namespace sdk
}  // namespace qeldquarn

#endif  // QUARN_COMMON_CREDENTIALS_H_
