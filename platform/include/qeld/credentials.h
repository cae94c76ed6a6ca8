// Switching the process's effective identity to a named account.
#ifndef QELD_CREDENTIALS_H_
#define QELD_CREDENTIALS_H_

#include <string>

// Makes account `name` the effective identity of the whole process: its
// supplementary groups, effective gid and effective uid, keeping the real
// and saved ids so that the process can switch back. `keep_saved` must be
// true. False, with the identity left as it was, when the switch is not
// permitted or the account does not exist.
bool ResetCredentialsByName(std::string name, bool keep_saved);

#endif  // QELD_CREDENTIALS_H_
