// `webapi-host accounts`: makes the system accounts the server's processes
// drop to as root (host/base/accounts.h), those that are missing.
#ifndef QUARN_HOST_COMMANDS_ACCOUNTS_H_
#define QUARN_HOST_COMMANDS_ACCOUNTS_H_

#include <string>

namespace quarn_host {

struct CommandDoc;

// 0 when every account exists afterwards; 2 when not root or one could
// not be made (a line on stderr each).
int RunAccountsCommand(int argc, char** argv);
// The same accounts as a sysusers.d file (--sysusers).
std::string SysusersFile();
// Its usage and option rows, for --help and the man page.
CommandDoc AccountsDoc();

}  // namespace quarn_host

#endif  // QUARN_HOST_COMMANDS_ACCOUNTS_H_
