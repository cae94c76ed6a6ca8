// webapi-host: serves the module's web APIs outside the platform.
#include <exception>
#include <iostream>
#include <string>

#include "host/base/inherited_fds.h"
#include "host/base/log.h"
#include "host/commands/command_table.h"
#include "host/ipc/table.h"

int main(int argc, char** argv) {
  quarn::CloseInheritedDescriptors();
  const std::string first = argc < 2 ? "" : argv[1];
  if (first == "--help" || first == "-h") {
    std::cout << quarn_host::ProgramHelp();
    return 0;
  }
  if (first == "--version") {
    std::cout << quarn_host::VersionText();
    return 0;
  }
  // The man pages' source (what scripts/make-man-pages.sh writes into
  // share/man/man1/), made from the same table as --help.
  if (first == "--man-page" && argc == 3) {
    std::string page;
    if (quarn_host::ManPage(argv[2], &page)) {
      std::cout << page;
      return 0;
    }
  }
  const quarn_host::Command* command = quarn_host::FindCommand(first);
  if (command == nullptr) {
    if (!first.empty()) quarn::Log() << "unknown command " << first;
    std::cerr << quarn_host::ProgramHelp();
    return 2;
  }
  quarn::SetLogName("webapi-host " + first);
  quarn_ipc::SetOwnParty(quarn_ipc::Party::kCommand);
  try {
    return command->run(argc - 1, argv + 1);
  } catch (const std::exception& e) {
    quarn::Log() << e.what();
    return command->not_run;
  }
}
