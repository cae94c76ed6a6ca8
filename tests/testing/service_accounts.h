// Makes the server's own accounts once per test process, when running as
// root (as `webapi-host accounts` does; serve refuses to start without
// them). Harmless when they exist, and when other tests make them at once.
#ifndef QELD_TESTING_SERVICE_ACCOUNTS_H_
#define QELD_TESTING_SERVICE_ACCOUNTS_H_

#include <unistd.h>

#include <iostream>
#include <mutex>
#include <string>

#include "host/base/accounts.h"

namespace qeld_testing {

inline void EnsureServiceAccounts() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (geteuid() != 0) return;
    bool missing = false;
    for (const quarn::ServiceAccount& account : quarn::ServiceAccounts()) {
      missing |= getpwnam(account.name.c_str()) == nullptr;
    }
    std::string report;
    if (missing && !quarn::MakeServiceAccounts(&report)) {
      std::cerr << "the server's accounts could not be made:\n" << report;
    }
  });
}

}  // namespace qeld_testing

#endif  // QELD_TESTING_SERVICE_ACCOUNTS_H_
