// The system accounts the server's unprivileged processes run as when it
// is started as root, as the table of process kinds names them: never
// nobody and never one shared with software of another kind, so that no
// other process can signal, trace or read one of them (the access log's
// writer and the metrics run as the fronts, which hold what they hold
// anyway). `webapi-host accounts` makes them.
#ifndef QUARN_HOST_BASE_ACCOUNTS_H_
#define QUARN_HOST_BASE_ACCOUNTS_H_

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/base/process_kinds.h"

namespace quarn {

struct ServiceAccount {
  std::string name;
  std::string kind;  // whose it is, for messages
};

// The service accounts the table of process kinds names, each once, with
// the kinds that run as it.
inline std::vector<ServiceAccount> ServiceAccounts() {
  std::vector<ServiceAccount> accounts;
  for (const ProcessKind& kind : ProcessKinds()) {
    if (kind.runs != Runs::kService) continue;
    auto found = std::find_if(
        accounts.begin(), accounts.end(),
        [&](const ServiceAccount& a) { return a.name == kind.account; });
    if (found == accounts.end()) {
      accounts.push_back({kind.account, std::string("for ") + kind.name});
    } else {
      found->kind += std::string(", ") + kind.name;
    }
  }
  return accounts;
}

// Said wherever one is missing.
inline constexpr char kMakeAccountsHint[] =
    "make the server's accounts with `webapi-host accounts` (as root)";

// Looks up `name`, the account of `kind`: it must exist and be neither
// root nor nobody. False, with `*error` set (saying how to make it).
inline bool LookUpServiceAccount(const std::string& name,
                                 const std::string& kind, uid_t* uid,
                                 gid_t* gid, std::string* error) {
  struct passwd* pw = getpwnam(name.c_str());
  if (pw == nullptr) {
    *error = "no account " + name + " for " + kind + ": " + kMakeAccountsHint;
    return false;
  }
  if (pw->pw_uid == 0 || pw->pw_gid == 0 || name == "nobody" ||
      pw->pw_uid == 65534) {
    *error = "the account of " + kind + " (" + name +
             ") must be its own, not root or nobody";
    return false;
  }
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

// Makes, as root, each of ServiceAccounts() that does not exist yet: a
// system account with its own group, no home and no shell. Safe to run
// several times and at once (runs are serialised, an account made
// meanwhile counts as made). `*report` gets a line per account; false when
// one could not be made.
inline bool MakeServiceAccounts(std::string* report) {
  // useradd refuses while another program holds the account files.
  constexpr int kNameInUse = 9;
  constexpr int kCannotLock = 10;
  const auto useradd = [](const char* name) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      execl("/usr/sbin/useradd", "useradd", "--system", "--no-create-home",
            "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
            "--user-group", name, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  int lock = open("/run/lock/webapi-host-accounts.lock",
                  O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) flock(lock, LOCK_EX);
  bool all = true;
  for (const ServiceAccount& account : ServiceAccounts()) {
    if (getpwnam(account.name.c_str()) != nullptr) {
      *report += account.name + ": exists (" + account.kind + ")\n";
      continue;
    }
    int made = useradd(account.name.c_str());
    for (int retry = 0; made == kCannotLock && retry < 20; ++retry) {
      usleep(100 * 1000);
      made = useradd(account.name.c_str());
    }
    if (made == 0 || made == kNameInUse) {
      *report += account.name + ": made (" + account.kind + ")\n";
    } else {
      *report += account.name + ": useradd failed (status " +
                 std::to_string(made) + ")\n";
      all = false;
    }
  }
  if (lock >= 0) close(lock);
  return all;
}

}  // namespace quarn

#endif  // QUARN_HOST_BASE_ACCOUNTS_H_
