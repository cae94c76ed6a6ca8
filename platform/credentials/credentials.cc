// The platform's credentials switch.
#include "qeld/credentials.h"

#include <errno.h>

#include "qeld/env.h"

bool ResetCredentialsByName(std::string name, bool keep_saved) {
  // Dropping the saved ids would make the switch one-way; not offered.
  if (!keep_saved) {
    errno = EINVAL;
    return false;
  }
  return qeld::CurrentEnv()->ResetCredentials(name);
}
