#include "host/commands/accounts.h"

#include <string.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "host/base/accounts.h"
#include "host/base/log.h"
#include "host/commands/options.h"

namespace quarn_host {

namespace {

constexpr char kUsage[] =
    "usage: webapi-host accounts\n"
    "Makes the system accounts that serve's processes run as when started\n"
    "as root: webapi-front, quarn-decoder, webapi-cache, webapi-index.";

}  // namespace

CommandDoc AccountsDoc() { return {kUsage, {}}; }

int RunAccountsCommand(int argc, char** argv) {
  if (argc > 1) {
    const bool help =
        strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
    (help ? std::cout : std::cerr) << CommandHelp(AccountsDoc());
    return help ? 0 : 2;
  }
  if (geteuid() != 0) {
    quarn::Log()
        << "needs root (only a server started as root switches accounts)";
    return 2;
  }
  std::string report;
  const bool made = quarn::MakeServiceAccounts(&report);
  std::cout << report;
  if (!made) quarn::Log() << "not every account was made";
  return made ? 0 : 2;
}

}  // namespace quarn_host
