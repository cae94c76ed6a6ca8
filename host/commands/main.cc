// webapi-host: serves the module's web APIs outside the platform.
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "host/base/inherited_fds.h"
#include "host/base/log.h"
#include "host/commands/accounts.h"
#include "host/commands/call.h"
#include "host/commands/search.h"
#include "host/commands/serve.h"
#include "host/commands/thumbnails.h"

namespace {

constexpr char kUsage[] =
    "usage: webapi-host call [OPTION]... API VERSION METHOD [NAME=VALUE]...\n"
    "       webapi-host call --help\n"
    "       webapi-host serve [OPTION]...\n"
    "       webapi-host thumbnails [OPTION]... [FOLDER]\n"
    "       webapi-host index [OPTION]...\n"
    "       webapi-host search [OPTION]... [WORD]...\n"
    "       webapi-host accounts\n";

}  // namespace

int main(int argc, char** argv) {
  quarn::CloseInheritedDescriptors();
  if (argc < 2) {
    std::cerr << kUsage;
    return quarn_host::kCallNotRun;
  }
  quarn::SetLogName(std::string("webapi-host ") + argv[1]);
  if (strcmp(argv[1], "call") == 0) {
    try {
      return quarn_host::RunCallCommand(argc - 1, argv + 1);
    } catch (const std::exception& e) {
      quarn::Log() << e.what();
      return quarn_host::kCallNotRun;
    }
  }
  if (strcmp(argv[1], "accounts") == 0) {
    return quarn_host::RunAccountsCommand(argc - 1, argv + 1);
  }
  if (strcmp(argv[1], "serve") == 0) {
    try {
      return quarn_host::RunServeCommand(argc - 1, argv + 1);
    } catch (const std::exception& e) {
      quarn::Log() << e.what();
      return quarn_host::kServeNotStarted;
    }
  }
  if (strcmp(argv[1], "thumbnails") == 0) {
    try {
      return quarn_host::RunThumbnailsCommand(argc - 1, argv + 1);
    } catch (const std::exception& e) {
      quarn::Log() << e.what();
      return quarn_host::kThumbnailsNotRun;
    }
  }
  if (strcmp(argv[1], "index") == 0 || strcmp(argv[1], "search") == 0) {
    const bool index = argv[1][0] == 'i';
    try {
      return index ? quarn_host::RunIndexCommand(argc - 1, argv + 1)
                   : quarn_host::RunSearchCommand(argc - 1, argv + 1);
    } catch (const std::exception& e) {
      quarn::Log() << e.what();
      return quarn_host::kSearchUsage;
    }
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    std::cout << kUsage;
    return 0;
  }
  quarn::SetLogName("webapi-host");
  quarn::Log() << "unknown command " << argv[1];
  std::cerr << kUsage;
  return quarn_host::kCallNotRun;
}
