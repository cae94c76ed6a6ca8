#include "host/zipwriter/lockdown.h"

#include "host/lockdown/kind.h"

namespace quarn_zip {

bool LockDown(int root_fd, std::string* error) {
  // Reading beneath the root is all the file system gives; nothing may be
  // written, made, removed or run anywhere.
  quarn_lockdown::LandlockRules rules;
  rules.beneath.push_back(
      {root_fd, "", quarn_lockdown::kFsReadFile | quarn_lockdown::kFsReadDir});
  quarn_lockdown::LandlockOutcome outcome;
  return quarn_lockdown::LockDownAsKind("zipwriter", &rules, &outcome, error);
}

}  // namespace quarn_zip
