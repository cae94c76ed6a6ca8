// What the program was built from, for --version: written by the build
// (build_info.cc.in at configure time, the commit at each build).
#ifndef QUARN_HOST_COMMANDS_BUILD_INFO_H_
#define QUARN_HOST_COMMANDS_BUILD_INFO_H_

#include <stddef.h>

namespace quarn_host {

struct BuildLibrary {
  const char* name;
  const char* version;
};

extern const char kBuildVersion[];
// The commit checked out when it was built ("unknown" outside a checkout),
// with "-modified" when the tree had changes.
extern const char kBuildCommit[];
// The libraries the host's programs were built against, as pkg-config
// names and versions them.
extern const BuildLibrary kBuildLibraries[];
extern const size_t kBuildLibraryCount;

}  // namespace quarn_host

#endif  // QUARN_HOST_COMMANDS_BUILD_INFO_H_
