// The test accounts that wrapper_env.cmake serves through nss_wrapper, and
// a way for a test to see whether they are being served.
#ifndef QELD_TESTING_NSS_ACCOUNTS_H_
#define QELD_TESTING_NSS_ACCOUNTS_H_

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qeld_testing {

// In "administrators" as a supplementary group.
inline constexpr char kAdminUser[] = "quarnadmin";
// "administrators" is its primary group; listed in no group's members.
inline constexpr char kAdminPrimaryUser[] = "quarnboss";
// Ordinary accounts; both also in kSharedGroup.
inline constexpr char kUser[] = "quarnuser";
inline constexpr char kOtherUser[] = "quarnother";
inline constexpr char kAdminGroup[] = "administrators";
inline constexpr char kSharedGroup[] = "quarnshare";
// Served by no file.
inline constexpr char kUnknownUser[] = "quarnnobody";

struct Account {
  std::string name;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // sorted; the primary group included
};

inline std::optional<Account> LookUpAccount(const std::string& name) {
  struct passwd* pw = getpwnam(name.c_str());
  if (pw == nullptr) return std::nullopt;
  Account account{name, pw->pw_uid, pw->pw_gid, {}};
  int count = 64;
  account.groups.resize(count);
  if (getgrouplist(name.c_str(), account.gid, account.groups.data(), &count) <
      0) {
    return std::nullopt;
  }
  account.groups.resize(count);
  std::sort(account.groups.begin(), account.groups.end());
  account.groups.erase(
      std::unique(account.groups.begin(), account.groups.end()),
      account.groups.end());
  return account;
}

// True when the process sees the test accounts (runs under nss_wrapper
// with the files of wrapper_env.cmake).
inline bool TestAccountsServed() {
  std::optional<Account> user = LookUpAccount(kUser);
  return user && user->uid == 61002 && getgrnam(kAdminGroup) != nullptr;
}

}  // namespace qeld_testing

#endif  // QELD_TESTING_NSS_ACCOUNTS_H_
