#include "host/commands/accounts.h"

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "host/base/accounts.h"
#include "host/base/log.h"
#include "host/base/options.h"
#include "host/commands/options.h"

namespace quarn_host {

namespace {

constexpr char kUsage[] =
    "usage: webapi-host accounts [--sysusers]\n"
    "Makes the system accounts that serve's processes run as when started\n"
    "as root: webapi-front, quarn-decoder, webapi-cache, webapi-index.";

std::vector<quarn::OptionRow> AccountsRows(bool* sysusers) {
  return {quarn::Flag("sysusers", sysusers, true,
                      "make nothing: print the accounts as a sysusers.d "
                      "file, for systemd-sysusers (the package's)")};
}

}  // namespace

CommandDoc AccountsDoc() {
  static bool* defaults = new bool(false);  // the rows point into it
  return {kUsage, AccountsRows(defaults)};
}

std::string SysusersFile() {
  std::string file =
      "# The system accounts of webapi-host serve's processes (written by\n"
      "# `webapi-host accounts --sysusers`): each with a group of its own,\n"
      "# no home and no shell.\n";
  for (const quarn::ServiceAccount& account : quarn::ServiceAccounts()) {
    file += "u " + account.name + " - \"webapi-host serve " + account.kind +
            "\" /nonexistent /usr/sbin/nologin\n";
  }
  return file;
}

int RunAccountsCommand(int argc, char** argv) {
  bool sysusers = false;
  quarn::ReadResult read;
  std::string error;
  if (!quarn::ReadOptions(argc, argv, AccountsRows(&sysusers),
                          quarn::Operands::kAnywhere, &read, &error)) {
    PrintUsageError("accounts", error);
    return 2;
  }
  if (read.help) {
    std::cout << CommandHelp(AccountsDoc());
    return 0;
  }
  if (!read.operands.empty()) {
    PrintUsageError("accounts", "unexpected argument " + read.operands[0]);
    return 2;
  }
  if (sysusers) {
    std::cout << SysusersFile();
    return 0;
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
