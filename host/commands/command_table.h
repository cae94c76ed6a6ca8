// The commands of webapi-host as one table: what main runs, what
// `webapi-host --help` lists, and what the man pages are made from, so
// that the three never disagree.
#ifndef QUARN_HOST_COMMANDS_COMMAND_TABLE_H_
#define QUARN_HOST_COMMANDS_COMMAND_TABLE_H_

#include <string>
#include <vector>

#include "host/commands/options.h"

namespace quarn_host {

struct Command {
  const char* name;     // "serve"
  const char* summary;  // what it does, in one line
  int (*run)(int argc, char** argv);
  int not_run;  // the exit status when it stops before doing anything
  CommandDoc (*doc)();
};

const std::vector<Command>& Commands();
// Null for a name that is no command.
const Command* FindCommand(const std::string& name);

// `webapi-host --help`: the synopsis, then one line per command.
std::string ProgramHelp();
// `webapi-host --version`: the version, the commit it was built from and
// the versions of the libraries it was built with.
std::string VersionText();

// The man pages: "webapi-host" and "webapi-host-COMMAND", section 1.
std::vector<std::string> ManPageNames();
// The page's roff source; false for a name that is no page.
bool ManPage(const std::string& name, std::string* page);

}  // namespace quarn_host

#endif  // QUARN_HOST_COMMANDS_COMMAND_TABLE_H_
